# Binds the plugged USB BLE dongles the kelvana SDK knows to the WinUSB driver, so that
# libusb can open them. Needs administrator rights.
# Exit code: 0 bound (or already on WinUSB), 2 no dongle plugged in, 1 failure.
$ErrorActionPreference = 'Stop'
$KnownIds = @('VID_10D7&PID_B012', 'VID_10D7&PID_B008', 'VID_33FA&PID_0001', 'VID_33FA&PID_0010', 'VID_33FA&PID_0012')
$SigningSubject = 'CN=kelvana dongle driver (local)'
$TrustStores = @('Root', 'TrustedPublisher')

# Every certificate of ours, from the trust stores and from the personal store with its
# private key (also one an earlier version of this script left behind).
function Remove-KelvanaSigningCertificates {
    foreach ($store in $TrustStores) {
        $target = New-Object System.Security.Cryptography.X509Certificates.X509Store($store, 'LocalMachine')
        $target.Open('ReadWrite')
        foreach ($c in @($target.Certificates | Where-Object { $_.Subject -eq $SigningSubject })) { $target.Remove($c) }
        $target.Close()
    }
    Get-ChildItem Cert:\LocalMachine\My | Where-Object { $_.Subject -eq $SigningSubject } |
        ForEach-Object { Remove-Item -Path $_.PSPath -DeleteKey }
}

try {
    $devices = @(Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | Where-Object {
        $id = $_.InstanceId.ToUpperInvariant()
        if (-not $id.StartsWith('USB\') -or $id.Contains('&MI_')) { return $false }
        foreach ($known in $KnownIds) { if ($id.StartsWith("USB\$known")) { return $true } }
        return $false
    })
    if ($devices.Count -eq 0) {
        Write-Output 'no known USB BLE dongle is plugged in'
        exit 2
    }
    $pending = @($devices | Where-Object { "$($_.Service)" -ine 'WinUSB' })
    if ($pending.Count -eq 0) {
        Write-Output 'every dongle already uses WinUSB'
        exit 0
    }

    # A driver package that reuses Windows' own WinUSB installation for these ids.
    $work = Join-Path $env:TEMP ('kelvana_winusb_' + [guid]::NewGuid().ToString('N'))
    New-Item -ItemType Directory -Path $work | Out-Null
    $models = ($KnownIds | ForEach-Object { "%KelvanaDongle% = USB_Install, USB\$_" }) -join "`r`n"
    $inf = @"
[Version]
Signature   = "`$Windows NT`$"
Class       = USBDevice
ClassGUID   = {88BAE032-5A81-49f0-BC3D-A4FF138216D6}
Provider    = %Provider%
CatalogFile = kelvana_dongle.cat
DriverVer   = 01/01/2024,1.0.0.0

[Manufacturer]
%Provider% = Dongles, NTamd64, NTarm64

[Dongles.NTamd64]
$models

[Dongles.NTarm64]
$models

[USB_Install]
Include = winusb.inf
Needs   = WINUSB.NT

[USB_Install.Services]
Include = winusb.inf
Needs   = WINUSB.NT.Services

[USB_Install.HW]
AddReg = Dev_AddReg

[Dev_AddReg]
HKR,,DeviceInterfaceGUIDs,0x10000,"{6E45736A-2B1B-4078-B772-B3AF2B6FDE1C}"

[Strings]
Provider      = "kelvana"
KelvanaDongle = "kelvana USB BLE dongle (WinUSB)"
"@
    $infPath = Join-Path $work 'kelvana_dongle.inf'
    Set-Content -Path $infPath -Value $inf -Encoding ASCII

    # Windows installs only signed packages, and only when the signer is trusted machine-wide:
    # a self-signed certificate must sit in the machine's Root store (the chain ends at
    # itself) and in TrustedPublisher (no prompt). It is made fresh for this install (code
    # signing only, key not exportable, valid one day) and removed from every store, private
    # key included, as soon as the install is done: the driver store keeps the verified
    # package, and no root that could sign anything else is left behind.
    Remove-KelvanaSigningCertificates
    $cert = New-SelfSignedCertificate -Subject $SigningSubject -Type CodeSigningCert -KeyExportPolicy NonExportable `
        -NotAfter (Get-Date).AddDays(1) -CertStoreLocation Cert:\LocalMachine\My
    try {
        foreach ($store in $TrustStores) {
            $target = New-Object System.Security.Cryptography.X509Certificates.X509Store($store, 'LocalMachine')
            $target.Open('ReadWrite'); $target.Add($cert); $target.Close()
        }
        $catalog = Join-Path $work 'kelvana_dongle.cat'
        New-FileCatalog -Path $work -CatalogFilePath $catalog -CatalogVersion 2.0 | Out-Null
        Set-AuthenticodeSignature -FilePath $catalog -Certificate $cert | Out-Null

        & pnputil.exe /add-driver $infPath /install
        $installed = $LASTEXITCODE
        if ($installed -eq 0 -or $installed -eq 3010) {
            foreach ($device in $pending) {
                & pnputil.exe /restart-device "$($device.InstanceId)" | Out-Null
            }
        }
    } finally {
        Remove-KelvanaSigningCertificates
        Remove-Item -Recurse -Force -Path $work -ErrorAction SilentlyContinue
    }
    if ($installed -ne 0 -and $installed -ne 3010) {
        Write-Output "pnputil failed with exit code $installed"
        exit 1
    }
    Write-Output "WinUSB bound to $($pending.Count) dongle(s)"
    exit 0
} catch {
    Write-Output "WinUSB setup failed: $($_.Exception.Message)"
    exit 1
}
