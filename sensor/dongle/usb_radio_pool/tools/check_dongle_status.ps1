# Plug and Play view of the USB BLE dongles the kelvana SDK knows, and their recovery.
#   -Json     prints {"total": n, "devices": [{"instance_id", "problem", "service"}, ...]}
#             (never needs administrator rights)
#   -Recover  re-enables disabled dongles (problem code 22) and restarts those with any
#             other problem code; needs administrator rights. Exit 0 when every step worked.
param([switch]$Json, [switch]$Recover)

$ErrorActionPreference = 'Stop'
$KnownIds = @('VID_10D7&PID_B012', 'VID_10D7&PID_B008', 'VID_33FA&PID_0001', 'VID_33FA&PID_0010', 'VID_33FA&PID_0012')

function Get-DongleDevices {
    # Whole devices only (no "&MI_" interface children); disabled and faulty ones included.
    Get-PnpDevice -PresentOnly -ErrorAction SilentlyContinue | Where-Object {
        $id = $_.InstanceId.ToUpperInvariant()
        if (-not $id.StartsWith('USB\') -or $id.Contains('&MI_')) { return $false }
        foreach ($known in $KnownIds) { if ($id.StartsWith("USB\$known")) { return $true } }
        return $false
    }
}

if ($Recover) {
    $failed = 0
    foreach ($device in @(Get-DongleDevices)) {
        $code = [int]$device.ConfigManagerErrorCode
        if ($code -eq 0) { continue }
        try {
            if ($code -ne 22) {
                Disable-PnpDevice -InstanceId $device.InstanceId -Confirm:$false
                Start-Sleep -Seconds 1
            }
            Enable-PnpDevice -InstanceId $device.InstanceId -Confirm:$false
            Write-Output "recovered $($device.InstanceId) (problem code $code)"
        } catch {
            Write-Output "could not recover $($device.InstanceId) (problem code $code): $($_.Exception.Message)"
            $failed++
        }
    }
    if ($failed -gt 0) { exit 1 }
    exit 0
}

$entries = @(Get-DongleDevices | ForEach-Object {
    [ordered]@{
        instance_id = $_.InstanceId
        problem     = [int]$_.ConfigManagerErrorCode
        service     = $_.Service
    }
})
$status = [ordered]@{ total = $entries.Count; devices = $entries }
if ($Json) {
    $status | ConvertTo-Json -Depth 4 -Compress
} else {
    "$($status.total) known USB BLE dongle(s) plugged in"
    foreach ($e in $entries) { "  $($e.instance_id): problem $($e.problem), driver $($e.service)" }
}
exit 0
