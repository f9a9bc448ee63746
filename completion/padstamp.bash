# SPDX-License-Identifier: MIT
# bash completion for padstamp, loaded by the bash-completion package: the
# forms and the input of a run in first position, then the paths that form
# takes (a run's output, the image --check reads), after a -- where one
# marks the start of the operands.

_padstamp()
{
    local cur prev words cword
    _init_completion || return

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W '--check --help --version' -- "$cur"))
        _filedir
        return
    fi
    case ${words[1]} in
    --help | -h | --version) return ;;
    esac
    local first=1 operands=2
    if [[ ${words[1]} == --check ]]; then
        first=2 operands=1
    fi
    if ((cword > first)) && [[ ${words[first]} == -- ]]; then
        ((first++))
    fi
    if ((cword < first + operands)); then
        _filedir
    fi
} &&
    complete -F _padstamp padstamp
