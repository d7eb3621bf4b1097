# grey.ps1: every map (.bmp, .png, .tif, .tiff) in maps and below into grey,
# in folders of the same names, maps\s1\Fe.bmp into grey\s1\Fe-grey.bmp, each
# into a grey map of its own format: Fe.png into Fe-grey.png, Fe.tif and
# Fe.tiff into Fe-grey.tif. Put the folder maps beside this file and
# monovert.exe, and run it there:
#
#   powershell -ExecutionPolicy Bypass -File grey.ps1
#
# Ends with 1 when any map failed or a folder could not be read, each named,
# with 0 when all were converted. It names the grey maps as grey.bat does
# (NAME-grey.bmp, then "NAME-grey (2).bmp" and on, case ignored; so also
# Fe.tif and Fe.tiff), with no
# limit, and enters the folders grey.bat cannot: paths of 260 characters or
# more, names with a percent sign. Hidden files and folders are left out. Whether links to folders are followed depends on the
# PowerShell version (its -Recurse).
if (-not (Test-Path -LiteralPath maps -PathType Container)) {
    Write-Warning 'No folder maps here.'
    exit 1
}
$maps = (Get-Item -LiteralPath maps).FullName.TrimEnd('\') + '\'
$grey = Join-Path $PWD.ProviderPath grey
$failed = 0
$given = @{} # the grey maps' names given so far, case ignored
$kinds = @{ '.bmp' = '.bmp'; '.png' = '.png'; '.tif' = '.tif'; '.tiff' = '.tif' } # a map's extension, its grey map's, case ignored
foreach ($map in Get-ChildItem -LiteralPath $maps -Recurse -File -ErrorAction SilentlyContinue -ErrorVariable unread) {
    $ext = $kinds[$map.Extension]
    if (-not $ext) { continue }
    $rel = $map.FullName.Substring($maps.Length)
    $stem = $rel.Substring(0, $rel.Length - $map.Extension.Length)
    $name = "$stem-grey$ext"
    for ($k = 2; $given.ContainsKey($name); $k++) { $name = "$stem-grey ($k)$ext" }
    $given[$name] = $true
    $out = [IO.Path]::Combine($grey, $name)
    [void][IO.Directory]::CreateDirectory([IO.Path]::GetDirectoryName($out))
    & "$($PWD.ProviderPath)\monovert.exe" $map.FullName $out > $null
    if ($LASTEXITCODE -ne 0) {
        Write-Warning "$($map.FullName): status $LASTEXITCODE"
        $failed++
    }
}
foreach ($e in $unread) { # a folder that could not be read
    Write-Warning "$($e.TargetObject): $($e.Exception.Message)"
    $failed++
}
exit [int]($failed -gt 0)
