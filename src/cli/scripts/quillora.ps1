# powershell completion for @PROG@
#
# Load it into the current session with:
#   @PROG@ completion powershell | Out-String | Invoke-Expression
#
# Candidates and their descriptions come from `@PROG@ @REQ@`, which reads the command tree,
# so commands and options added later complete without a new script.

Register-ArgumentCompleter -CommandName '@PROG@' -Native -ScriptBlock {
    param($WordToComplete, $CommandAst, $CursorPosition)

    # The words before the one being completed; the first is the program.
    $before = @($CommandAst.CommandElements |
        Where-Object { $_.Extent.EndOffset -lt $CursorPosition } |
        ForEach-Object { $_.Extent.Text })
    if ($before.Count -eq 0) { return }
    $program = $before[0]
    $words = @($before | Select-Object -Skip 1)

    # Windows PowerShell and the legacy argument passing drop an empty argument.
    $current = $WordToComplete
    $version = $PSVersionTable.PSVersion
    if ($current -eq '' -and ($version.Major -lt 7 -or ($version.Major -eq 7 -and $version.Minor -lt 3) -or
            $PSNativeCommandArgumentPassing -eq 'Legacy')) {
        $current = '""'
    }

    $out = @(& $program @REQ@ -- @words $current 2>$null)
    if ($out.Count -eq 0 -or $out[-1] -notmatch '^:(\d+)$') { return }
    $directive = [int]$Matches[1]
    $lines = @()
    if ($out.Count -gt 1) { $lines = $out[0..($out.Count - 2)] }
    if ($directive -band 1) { return '' }
    # Extensions and directories: the shell's own path completion.
    if ($directive -band (8 + 16)) { return }

    $results = foreach ($line in $lines) {
        $value, $description = $line -split "`t", 2
        if (-not $description) { $description = $value }
        $text = $value
        if ($value -match '[\s''"`$(){};,|&<>@#]') { $text = "'" + $value.Replace("'", "''") + "'" }
        if (-not ($directive -band 2)) { $text += ' ' }
        [System.Management.Automation.CompletionResult]::new($text, $value, 'ParameterValue', $description)
    }
    if ($results) { return $results }
    if ($directive -band 4) { return '' }
}
