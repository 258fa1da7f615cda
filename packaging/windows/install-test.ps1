# The installer with the real program on a Windows machine (the workflow), as a user meets it: a
# silent install, the program started from its Start-menu shortcut's target (its window comes
# up, a second launch hands a link over and ends with 0, closing the window ends it with 0), an
# install over it while it runs (the installer closes it and waits for its process), the
# installed quarlo-cli.exe running on its own, and a silent uninstall while it runs that leaves
# nothing behind.
#   packaging/windows/install-test.ps1 -Stage <deployed folder> -DevBuild
#       makes the development build's test installers (an older version and this one) and
#       upgrades from the older one
#   packaging/windows/install-test.ps1 -Stage <deployed folder> -Installer <setup.exe>
#       installs the given installer, then installs it again over the running program
param([Parameter(Mandatory)][string]$Stage, [switch]$DevBuild, [string]$Installer)
$ErrorActionPreference = 'Stop'
$title = "鲸梭快传"

function Make-Installer([string]$folder, [string]$version, [string]$text, [string]$out) {
  python packaging/windows/file_list.py $folder "$out.nsh"
  makensis -V2 -INPUTCHARSET UTF8 -DDEVBUILD "-DVERSION=$version" "-DVERSION_TEXT=$text" "-DSTAGE=$((Resolve-Path $folder).Path)" `
           "-DFILE_LIST=$((Resolve-Path "$out.nsh").Path)" "-DOUTFILE=$PWD\$out" packaging/windows/quarlo.nsi
  if ($LASTEXITCODE -ne 0) { throw "makensis failed" }
}

function Run-Silently([string]$file, [string[]]$arguments) {
  $process = Start-Process -FilePath $file -ArgumentList $arguments -PassThru -Wait
  return $process.ExitCode
}

function Shortcut-Target {
  $link = Join-Path ([Environment]::GetFolderPath('Programs')) "$title.lnk"
  if (-not (Test-Path $link)) { throw "no Start-menu shortcut $link" }
  return (New-Object -ComObject WScript.Shell).CreateShortcut($link).TargetPath
}

function Start-Program {
  $process = Start-Process -FilePath (Shortcut-Target) -PassThru
  $null = $process.Handle # keeps the handle, so that the exit code can be read once it has ended
  $deadline = (Get-Date).AddSeconds(60)
  while ($process.MainWindowTitle -ne $title) {
    if ($process.HasExited) { throw "the program ended with $($process.ExitCode) before its window came up" }
    if ((Get-Date) -gt $deadline) { throw "no window titled $title" }
    Start-Sleep -Milliseconds 200
    $process.Refresh()
  }
  return $process
}

function Expect-Ended([System.Diagnostics.Process]$process, [string]$what) {
  if (-not $process.WaitForExit(20000)) { throw "$what`: the program did not end" }
  if ($process.ExitCode -ne 0) { throw "$what`: the program ended with $($process.ExitCode)" }
  Write-Output "ok: $what, the program ended with 0"
}

$key = if ($DevBuild) { "QuarloDownloader-DevBuild-Test" } else { "QuarloDownloader" }
$uninstallKey = "HKCU:\Software\Microsoft\Windows\CurrentVersion\Uninstall\$key"
if ($DevBuild) {
  $version = (Select-String -Path CMakeLists.txt -Pattern 'project\(quarlo VERSION ([0-9.]+)').Matches[0].Groups[1].Value
  $parts = $version.Split('.')
  $text = "$($parts[0]).$($parts[1]).$($parts[2])+$($parts[3])"
  # An older version: the same program with other bytes (data appended, which Windows ignores) and
  # a file that this version no longer has.
  $older = "$Stage-older"
  if (Test-Path $older) { Remove-Item -Recurse -Force $older }
  Copy-Item -Recurse $Stage $older
  Add-Content -Path "$older\quarlo_downloader.exe" -Value "an older build" -NoNewline
  Set-Content -Path "$older\retired-in-newer.txt" -Value "only in the older version"
  Make-Installer $older "0.0.0.1" "0.0.0+1" "older-devbuild-setup.exe"
  Make-Installer $Stage $version $text "devbuild-setup.exe"
  $first = ".\older-devbuild-setup.exe"
  $Installer = ".\devbuild-setup.exe"
} else {
  $first = $Installer
}

if ((Run-Silently $first @("/S")) -ne 0) { throw "the first install failed" }
$folder = (Get-ItemProperty $uninstallKey).InstallLocation
$program = Join-Path $folder "quarlo_downloader.exe"
if ((Shortcut-Target) -ne $program) { throw "the shortcut starts $(Shortcut-Target), not $program" }
$command = (Get-ItemProperty "HKCU:\Software\Classes\quarlodl\shell\open\command")."(default)"
if ($command -ne "`"$program`" `"%1`"") { throw "scheme command: $command" }

# Started as the Start menu starts it; a second launch hands a link over; closing ends it.
$running = Start-Program
$second = Start-Process -FilePath $program -ArgumentList '"quarlodl://download?tid=t1"' -PassThru -Wait
if ($second.ExitCode -ne 0) { throw "the second launch ended with $($second.ExitCode)" }
if ($running.HasExited) { throw "the first instance ended" }
Write-Output "ok: a second launch handed its link over and ended with 0"
$running.CloseMainWindow() | Out-Null
Expect-Ended $running "closing the window"

# An install over the running program: the installer closes it and waits for its process.
$running = Start-Program
if ((Run-Silently $Installer @("/S")) -ne 0) { throw "the install over the running program failed" }
Expect-Ended $running "the install over the running program"
foreach ($file in Get-ChildItem -Recurse -File $Stage) {
  $installed = Join-Path $folder $file.FullName.Substring((Resolve-Path $Stage).Path.Length + 1)
  if ((Get-FileHash $installed).Hash -ne (Get-FileHash $file.FullName).Hash) { throw "not replaced: $installed" }
}
if (Test-Path (Join-Path $folder "retired-in-newer.txt")) { throw "a file only the older version had stayed" }
Write-Output "ok: every file replaced, the older version's own removed"

if ($env:SIGNING -eq 'true' -and -not $DevBuild) {
  foreach ($file in @($program, (Join-Path $folder "uninstall.exe"))) {
    $status = (Get-AuthenticodeSignature $file).Status
    if ($status -ne 'Valid') { throw "signature of ${file}: $status" }
  }
}
# The installed command line runs on a PATH without Qt or the VC++ runtime's folder.
$cli = Start-Process -FilePath (Join-Path $folder "quarlo-cli.exe") -ArgumentList "--version" -PassThru -Wait -NoNewWindow
if ($cli.ExitCode -ne 0) { throw "the installed quarlo-cli.exe --version exited with $($cli.ExitCode)" }

# A silent uninstall while it runs closes it and leaves nothing.
$running = Start-Program
if ((Run-Silently (Join-Path $folder "uninstall.exe") @("/S", "_?=$folder")) -ne 0) { throw "the uninstall failed" }
Expect-Ended $running "the uninstall with the program running"
# Run in place (_?=), the uninstaller cannot delete itself, nor so its folder.
Remove-Item -Force (Join-Path $folder "uninstall.exe")
$left = Get-ChildItem -Recurse -Force $folder
if ($left) { throw "left behind: $($left.FullName -join ', ')" }
Remove-Item $folder
if (Test-Path "HKCU:\Software\Classes\quarlodl") { throw "the scheme is still registered" }
if (Test-Path $uninstallKey) { throw "the Add/Remove Programs entry is still there" }
Write-Output "ok: uninstalled, nothing left"
