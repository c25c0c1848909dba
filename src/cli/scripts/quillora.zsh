#compdef @PROG@
# zsh completion for @PROG@
#
# Install it where zsh looks for completion functions and start a new shell:
#   @PROG@ completion zsh > "${fpath[1]}/_@PROG@"
#
# Candidates and their descriptions come from `@PROG@ @REQ@`, which reads the command tree,
# so commands and options added later complete without a new script.

_@P@() {
    local program=${words[1]} out directive line value desc word
    local -a lines candidates exts opts
    # The word up to the cursor without its quotes: inside an open quote $PREFIX has only what
    # follows the quote, and (Q) drops the backslashes.
    word=${(Q)PREFIX}
    [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
    out=$("$program" @REQ@ -- "${(@Q)words[2,CURRENT-1]}" "$word" 2>/dev/null) || return 1
    lines=("${(@f)out}")
    directive=${lines[-1]}
    [[ $directive == :* ]] || return 1
    directive=${directive#:}
    lines[-1]=()
    (( directive & 1 )) && return 1
    if (( directive & 8 )); then
        for line in "${lines[@]}"; do
            exts+=("${line%%$'\t'*}")
        done
        [[ $word == --*=* ]] && compset -P '*='
        _files -g "*.(${(j:|:)exts})"
        return
    fi
    if (( directive & 16 )); then
        [[ $word == --*=* ]] && compset -P '*='
        _files -/
        return
    fi
    for line in "${lines[@]}"; do
        value=${line%%$'\t'*}
        desc=
        [[ $line == *$'\t'* ]] && desc=${line#*$'\t'}
        # _describe reads "\\" and "\:" as escapes, in descriptions too.
        value=${value//\\/\\\\}
        desc=${desc//\\/\\\\}
        candidates+=("${value//:/\\:}${desc:+:$desc}")
    done
    if (( ${#candidates} )); then
        (( directive & 2 )) && opts=(-S '')
        _describe -t values 'value' candidates "${opts[@]}"
        return
    fi
    (( directive & 4 )) && return 1
    [[ $word == --*=* ]] && compset -P '*='
    _files
}

# Loaded from $fpath by compinit the file runs as the function itself; sourced, it registers.
if [[ ${funcstack[1]} == _@P@ ]]; then
    _@P@ "$@"
else
    compdef _@P@ @PROG@
fi
