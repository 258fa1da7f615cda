# The program's folder for Windows from an MSVC build, on a Windows machine (the workflow): the
# build's own files as packaging/windows/deploy.list names them, Qt's from windeployqt, checked
# against the list (what windeployqt adds and the list leaves out is named there and removed
# here), and the VC++ runtime beside the programs in place of MinGW's.
#   packaging/windows/deploy-msvc.ps1 -Build <build folder> -Stage <folder to lay out>
param([Parameter(Mandatory)][string]$Build, [Parameter(Mandatory)][string]$Stage)
$ErrorActionPreference = 'Stop'

if (Test-Path $Stage) { Remove-Item -Recurse -Force $Stage }
New-Item -ItemType Directory $Stage | Out-Null
foreach ($line in Get-Content -Encoding UTF8 packaging/windows/deploy.list) {
  $fields = ($line -replace '#.*$', '').Trim() -split '\s+'
  if ($fields.Count -lt 2 -or -not $fields[1].StartsWith('build/')) { continue }
  $target = Join-Path $Stage $fields[0]
  New-Item -ItemType Directory -Force (Split-Path $target) | Out-Null
  Copy-Item (Join-Path $Build $fields[1].Substring(6)) $target
}

# windeployqt adds Qt's DLLs, plugins and QML modules but only the VC++ redistributable's installer,
# which a per-user installer cannot run without an elevation prompt: the runtime's DLLs go beside
# the programs instead (app-local), from the runner's Visual Studio.
windeployqt --release --no-compiler-runtime --no-translations --no-opengl-sw --no-system-d3d-compiler `
  --qmldir src "$Stage\quarlo_downloader.exe" "$Stage\quarlo-cli.exe"
if ($LASTEXITCODE -ne 0) { throw "windeployqt failed" }
python packaging/windows/deploy.py compare $Stage --windeployqt --prune
if ($LASTEXITCODE -ne 0) { throw "windeployqt's output is not the folder packaging/windows/deploy.list lays out" }

$crt = Get-ChildItem -Directory (Join-Path $env:VCToolsRedistDir "x64") -Filter "Microsoft.VC14*.CRT" | Select-Object -First 1
if (-not $crt) { throw "no VC++ runtime folder under $env:VCToolsRedistDir\x64" }
Copy-Item "$($crt.FullName)\*.dll" $Stage

# Every VC++ runtime DLL that a shipped program or DLL imports is in the folder.
$needed = @{}
foreach ($binary in Get-ChildItem -Recurse $Stage -Include *.exe, *.dll) {
  foreach ($line in (dumpbin /nologo /dependents $binary.FullName)) {
    $name = $line.Trim()
    if ($name -match '^(vcruntime|msvcp|concrt|vccorlib)[0-9_a-z]*\.dll$') { $needed[$name.ToLower()] = $binary.Name }
  }
}
if ($needed.Count -eq 0) { throw "no VC++ runtime import found: the check reads nothing" }
foreach ($name in $needed.Keys) {
  if (-not (Test-Path (Join-Path $Stage $name))) { throw "$name (imported by $($needed[$name])) is not deployed" }
  Write-Output "deployed: $name"
}
if (-not (Test-Path "$Stage\tls\qschannelbackend.dll")) { throw "the Schannel TLS backend is not deployed" }
$openssl = Get-ChildItem -Recurse $Stage -Include *openssl*, libssl*, libcrypto*
if ($openssl) { throw "OpenSSL is in the package: $($openssl.FullName -join ', ')" }
$files = Get-ChildItem -Recurse -File $Stage
Write-Output ("deployed: {0}: {1} files, {2:N1} MiB" -f $Stage, $files.Count, (($files | Measure-Object Length -Sum).Sum / 1MB))
