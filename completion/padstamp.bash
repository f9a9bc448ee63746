# SPDX-License-Identifier: MIT
# bash completion for padstamp, loaded by the bash-completion package: the
# forms and the input of a run in first position, then the path that form
# takes (a run's output, the image --check reads).

_padstamp()
{
    local cur prev words cword
    _init_completion || return

    if ((cword == 1)); then
        COMPREPLY=($(compgen -W '--check --help --version' -- "$cur"))
        _filedir
    elif ((cword == 2)) && [[ ${words[1]} != --help && ${words[1]} != --version ]]; then
        _filedir
    fi
} &&
    complete -F _padstamp padstamp
