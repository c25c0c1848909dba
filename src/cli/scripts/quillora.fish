# fish completion for @PROG@
#
# Load it into the current shell with:
#   @PROG@ completion fish | source
#
# Candidates and their descriptions come from `@PROG@ @REQ@`, which reads the command tree,
# so commands and options added later complete without a new script.

function __@P@_complete
    set -l tokens (commandline -opc)
    set -l current (commandline -ct)
    # The token as the program will get it, without its quotes and escapes (as typed while an
    # escape is unfinished).
    set -l unquoted (string unescape -- "$current"); and set current $unquoted
    set -l program $tokens[1]
    set -e tokens[1]
    set -l out ($program @REQ@ -- $tokens "$current" 2>/dev/null)
    or return
    test (count $out) -gt 0; or return
    set -l directive (string replace -r '^:' '' -- $out[-1])
    set -e out[-1]
    string match -qr '^[0-9]+$' -- $directive; or return
    test (math "bitand($directive, 1)") -eq 0; or return

    # For "--name=value" the files are completed after the "=".
    set -l prefix ''
    set -l word "$current"
    if string match -qr -- '^--[^=]+=' "$current"
        set prefix (string replace -r -- '=.*' '=' "$current")
        set word (string replace -r -- '^[^=]*=' '' "$current")
    end

    if test (math "bitand($directive, 8)") -ne 0
        for path in $word*
            if test -d "$path"
                echo "$prefix$path/"
            else
                for ext in $out
                    string match -q -- "*.$ext" "$path"; and echo "$prefix$path"
                end
            end
        end
        return
    end
    if test (math "bitand($directive, 16)") -ne 0
        for path in (__fish_complete_directories "$word")
            echo "$prefix$path"
        end
        return
    end
    if test (count $out) -gt 0
        printf '%s\n' $out
        return
    end
    if test (math "bitand($directive, 4)") -eq 0
        for path in (__fish_complete_path "$word")
            echo "$prefix$path"
        end
    end
end

complete -c @PROG@ -e
complete -c @PROG@ -f -a '(__@P@_complete)'
