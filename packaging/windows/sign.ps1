# Signs files with the release certificate and a timestamp (Authenticode, SHA-256), so that the
# signature stays valid after the certificate expires. The workflow calls it for the programs and
# DLLs; makensis calls it (-DSIGN) for the uninstaller and the installer as it writes them.
#
#   sign.ps1 <file>...
# QUARLO_SIGNING_PFX: the certificate with its private key (a .pfx file);
# QUARLO_SIGNING_PASSWORD: its password; QUARLO_TIMESTAMP_URL: an RFC 3161 timestamp server.
param([Parameter(Mandatory = $true, ValueFromRemainingArguments = $true)][string[]]$Files)
$ErrorActionPreference = "Stop"
if (-not $env:QUARLO_SIGNING_PFX -or -not (Test-Path $env:QUARLO_SIGNING_PFX)) {
  throw "sign.ps1: QUARLO_SIGNING_PFX names no certificate file"
}
$timestamp = if ($env:QUARLO_TIMESTAMP_URL) { $env:QUARLO_TIMESTAMP_URL } else { "http://timestamp.digicert.com" }
foreach ($file in $Files) {
  # A timestamp server that does not answer fails the signing; it is asked again a few times.
  $signed = $false
  for ($attempt = 1; $attempt -le 4 -and -not $signed; $attempt++) {
    & signtool sign /fd SHA256 /f $env:QUARLO_SIGNING_PFX /p $env:QUARLO_SIGNING_PASSWORD `
      /tr $timestamp /td SHA256 /q $file
    if ($LASTEXITCODE -eq 0) { $signed = $true } else { Start-Sleep -Seconds (5 * $attempt) }
  }
  if (-not $signed) { throw "sign.ps1: could not sign $file" }
  & signtool verify /pa /q $file
  if ($LASTEXITCODE -ne 0) { throw "sign.ps1: the signature of $file does not verify" }
  Write-Output "signed: $file"
}
