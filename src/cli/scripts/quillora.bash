# bash completion for @PROG@   -*- shell-script -*-
#
# Load it into the current shell with:
#   source <(@PROG@ completion bash)
#
# The command tree below is generated from the program; what only the program knows (live
# values from the service, computed candidates) is asked from `@PROG@ @REQ@`.

__@P@_contains() {
    local word=$1 item
    shift
    for item in "$@"; do
        [[ $item == "$word" ]] && return 0
    done
    return 1
}

# The words up to the cursor. Bash splits "--name=value" at "=" (COMP_WORDBREAKS); the parts
# are joined again so that option values are seen whole.
__@P@_words() {
    local i w join=
    words=()
    for (( i = 0; i <= COMP_CWORD; i++ )); do
        w=${COMP_WORDS[i]}
        if [[ -n $join ]]; then
            words[${#words[@]}-1]+=$w
            join=
        elif [[ $w == "=" && ${#words[@]} -gt 1 && ${words[${#words[@]}-1]} == -* ]]; then
            words[${#words[@]}-1]+="="
            join=1
        else
            words+=("$w")
        fi
    done
    cword=$(( ${#words[@]} - 1 ))
    cur=${words[cword]}
}

# What a word becomes once the shell has removed its quotes and backslashes: `dequoted`. For
# the word at the cursor, `quote` is the quote still open (' or ", or empty) and `before` the
# length of the text ahead of it, since the shell replaces only what follows an open quote.
__@P@_dequote() {
    local s=$1 c
    dequoted= quote= before=0
    while [[ -n $s ]]; do
        c=${s:0:1}
        s=${s:1}
        if [[ $quote == "'" ]]; then
            if [[ $c == "'" ]]; then quote=; else dequoted+=$c; fi
        elif [[ $quote == '"' ]]; then
            if [[ $c == '"' ]]; then
                quote=
            elif [[ $c == '\' && $s == [\"\\\$\`]* ]]; then
                dequoted+=${s:0:1}
                s=${s:1}
            else
                dequoted+=$c
            fi
        elif [[ $c == [\"\'] ]]; then
            quote=$c
            before=${#dequoted}
        elif [[ $c == '\' ]]; then
            dequoted+=${s:0:1}
            s=${s:1}
        else
            dequoted+=$c
        fi
    done
}

# Adds a candidate to the reply, quoted for where it goes: inside the double or single quote
# the user opened, or as a word of its own. Inside double quotes "!" would start a history
# expansion even escaped, so it is put outside them.
__@P@_reply() {
    local word=${1:before} out= c i
    if [[ -z $quote ]]; then
        printf -v out '%q' "$word"
    else
        for (( i = 0; i < ${#word}; i++ )); do
            c=${word:i:1}
            if [[ $quote == "'" && $c == "'" ]]; then
                out+="'\\''"
            elif [[ $quote == '"' && $c == [\"\\\$\`] ]]; then
                out+="\\$c"
            elif [[ $quote == '"' && $c == '!' ]]; then
                out+='"\!"'
            else
                out+=$c
            fi
        done
    fi
    COMPREPLY+=("$out")
}

# Adds the words that start with the value being completed.
__@P@_offer() {
    local word
    for word in "$@"; do
        [[ $value_prefix$word == "$dequoted"* ]] && __@P@_reply "$value_prefix$word"
    done
}

# The words between the program and the cursor as the program will get them.
__@P@_args() {
    local w dequoted quote before
    request_words=()
    for w in "${words[@]:1:cword-1}"; do
        __@P@_dequote "$w"
        request_words+=("$dequoted")
    done
}

# File names; with arguments, only those with one of these extensions (and directories).
__@P@_files() {
    local path ext keep
    local -a found
    compopt -o filenames 2>/dev/null
    mapfile -t found < <(compgen -f -- "$value")
    for path in "${found[@]}"; do
        keep=
        if [[ $# -eq 0 || -d $path ]]; then
            keep=1
        else
            for ext in "$@"; do
                [[ $path == *."$ext" ]] && keep=1
            done
        fi
        [[ -n $keep ]] && COMPREPLY+=("$value_prefix$path")
    done
}

__@P@_dirs() {
    local path
    local -a found
    compopt -o filenames 2>/dev/null
    mapfile -t found < <(compgen -d -- "$value")
    for path in "${found[@]}"; do
        COMPREPLY+=("$value_prefix$path")
    done
}

# Asks the program for the candidates of the word at the cursor. The answer is one candidate
# per line (a tab starts its description) and a last line ":<directive>".
__@P@_request() {
    local program=${words[0]} out directive line
    local -a lines candidates request_words
    [[ $program == "~/"* ]] && program=$HOME/${program#"~/"}
    __@P@_args
    out=$("$program" @REQ@ -- "${request_words[@]}" "$dequoted" 2>/dev/null) || return 0
    mapfile -t lines <<<"$out"
    directive=${lines[${#lines[@]}-1]}
    [[ $directive == :* ]] || return 0
    directive=${directive#:}
    unset 'lines[${#lines[@]}-1]'
    for line in "${lines[@]}"; do
        candidates+=("${line%%$'\t'*}")
    done
    (( directive & 1 )) && return 0
    (( directive & 2 )) && compopt -o nospace 2>/dev/null
    if (( directive & 8 )); then
        __@P@_files "${candidates[@]}"
        return 0
    fi
    if (( directive & 16 )); then
        __@P@_dirs
        return 0
    fi
    for line in "${candidates[@]}"; do
        __@P@_reply "$line"
    done
    if (( ${#COMPREPLY[@]} == 0 && !(directive & 4) )); then
        __@P@_files
    fi
}

# Enters the subcommand named (or aliased) by $1.
__@P@_subcommand() {
    local entry name=
    if __@P@_contains "$1" "${commands[@]}"; then
        name=$1
    else
        for entry in "${command_aliases[@]}"; do
            [[ ${entry%%=*} == "$1" ]] && name=${entry#*=}
        done
    fi
    [[ -n $name ]] || return 1
    "${command_function}_${name//[^a-zA-Z0-9_]/_}"
}

# The value of option $1.
__@P@_value() {
    local i
    for i in "${!flags_with_completion[@]}"; do
        if [[ ${flags_with_completion[i]} == "$1" ]]; then
            eval "${flags_completion[i]}"
            return
        fi
    done
    __@P@_files
}

# A positional word: subcommands, then the command's own arguments.
__@P@_argument() {
    local entry name
    if [[ -n $has_completion_function ]]; then
        __@P@_request
        return
    fi
    if (( args == 0 )); then
        __@P@_offer "${commands[@]}"
        if [[ -n $value ]]; then
            for entry in "${command_aliases[@]}"; do
                name=${entry#*=}
                [[ $name != "$value"* ]] && __@P@_offer "${entry%%=*}"
            done
        fi
    fi
    (( args_max >= 0 && args >= args_max )) && return
    if (( ${#must_have_one_noun[@]} )); then
        __@P@_offer "${must_have_one_noun[@]}"
        [[ -n $value ]] && __@P@_offer "${noun_aliases[@]}"
        return
    fi
    if [[ ${#commands[@]} -eq 0 && -n $runnable ]]; then
        __@P@_files
    fi
}

_@P@() {
    local cur cword value value_prefix= pending= dashes= w c i args=0 dequoted quote before
    local -a words
    local command_function args_max runnable has_completion_function
    local -a commands command_aliases flags two_word_flags flags_with_completion flags_completion
    local -a must_have_one_noun noun_aliases
    COMPREPLY=()
    __@P@_words
    __@P@_dequote "$cur"
    @ROOTFN@

    for (( c = 1; c < cword; c++ )); do
        w=${words[c]}
        if [[ -n $dashes ]]; then
            (( args++ ))
        elif [[ $w == -- ]]; then
            dashes=1
        elif [[ $w == -?* ]]; then
            if [[ $w != *=* ]] && __@P@_contains "$w" "${two_word_flags[@]}"; then
                (( c + 1 == cword )) && pending=$w
                (( c++ ))
            fi
        elif (( args == 0 )) && __@P@_subcommand "$w"; then
            :
        else
            (( args++ ))
        fi
    done

    value=$cur
    if [[ -n $pending ]]; then
        __@P@_value "$pending"
    elif [[ -z $dashes && $cur == --*=* ]]; then
        value_prefix=${cur%%=*}=
        value=${cur#*=}
        if __@P@_contains "${cur%%=*}" "${two_word_flags[@]}"; then
            __@P@_value "${cur%%=*}"
        fi
    elif [[ -z $dashes && $cur == -* ]]; then
        __@P@_offer "${flags[@]}"
    else
        __@P@_argument
    fi

    # With "=" among the word breaks, bash replaces only the part after it (after an open quote
    # the reply has only that part already).
    if [[ -n $value_prefix && -z $quote && ${COMP_WORDS[COMP_CWORD]} != "$cur" ]]; then
        for i in "${!COMPREPLY[@]}"; do
            COMPREPLY[i]=${COMPREPLY[i]#"$value_prefix"}
        done
    fi
    return 0
}

