# SPDX-FileCopyrightText: The Morvane mbox authors
# SPDX-License-Identifier: LGPL-2.1-or-later
#
# bash completion for mboxtool                                -*- shell-script -*-
#
# Loaded on demand by bash-completion from
# share/bash-completion/completions/mboxtool.

# The commands, each with what its arguments are, in order: "file" completes
# file names, "command" the command names, anything else (a message number)
# nothing. A kind ending in "..." repeats for every argument behind it.
# A new command is one line here.
declare -gA _mboxtool_commands=(
    [list]="file"
    [count]="file"
    [show]="file number"
    [headers]="file number"
    [append]="file file..."
    [copy]="file file"
    [delete]="file number..."
    [check]="file"
    [watch]="file"
    [unlock]="file"
    [repair]="file"
    [help]="command"
)

# The options, each with the kind of value it takes: "lock" completes the
# lock kinds, "quoting" the quotings, "file" file names, anything else
# nothing; empty for an option that takes no value. Then the options every
# command takes and each command's own. The build writes them here from the
# tool's option table (mboxtool --completion-table): a new option is a line
# of that table, not of this file.
@MBOXTOOL_OPTION_TABLE@
# The values of --lock.
_mboxtool_lock_kinds="native kernel lockfile dotlock dotlock-privileged none"
# The values of --quoting.
_mboxtool_quotings="mboxrd mboxo"
# The values of --separators.
_mboxtool_separator_rules="strict loose"

_mboxtool_complete_kind()
{
    local kind=${1%...} cur=$2
    case $kind in
    file) _filedir ;;
    command) COMPREPLY=($(compgen -W "${!_mboxtool_commands[*]}" -- "$cur")) ;;
    lock) COMPREPLY=($(compgen -W "$_mboxtool_lock_kinds" -- "$cur")) ;;
    quoting) COMPREPLY=($(compgen -W "$_mboxtool_quotings" -- "$cur")) ;;
    separators) COMPREPLY=($(compgen -W "$_mboxtool_separator_rules" -- "$cur")) ;;
    esac
}

_mboxtool()
{
    local cur prev words cword split
    _init_completion -s || return

    # The value of an option, given as "--lock VALUE" or "--lock=VALUE".
    if [[ -v "_mboxtool_options[$prev]" && -n ${_mboxtool_options[$prev]} ]]; then
        _mboxtool_complete_kind "${_mboxtool_options[$prev]}" "$cur"
        return
    fi
    $split && return

    # Find the command, wherever it stands on the line (the word being
    # completed aside), and count the arguments in front of the word being
    # completed, skipping options and their values.
    local i word command="" at=0 position=0
    for ((i = 1; i < ${#words[@]}; i++)); do
        ((i == cword)) && continue
        word=${words[i]}
        if [[ $word == -* ]]; then
            [[ $word != *=* && -v "_mboxtool_options[$word]" &&
                -n ${_mboxtool_options[$word]} ]] && ((i++))
            continue
        fi
        if [[ -z $command ]]; then
            command=$word at=$i
        elif ((i < cword)); then
            ((position++))
        fi
    done

    if [[ $cur == -* ]]; then
        # The options of the command and those every command takes; with no
        # command on the line yet, every option, as any may come first.
        local offered option long=()
        if [[ -z $command ]]; then
            offered="${!_mboxtool_options[*]}"
        else
            offered="$_mboxtool_global_options ${_mboxtool_command_options[$command]-}"
        fi
        for option in $offered; do
            [[ $option == --* ]] && long+=("$option")
        done
        COMPREPLY=($(compgen -W "${long[*]}" -- "$cur"))
        [[ ${COMPREPLY-} == *= ]] && compopt -o nospace
        return
    fi

    if [[ -z $command ]] || ((at > cword)); then
        _mboxtool_complete_kind command "$cur"
        return
    fi
    [[ -v "_mboxtool_commands[$command]" ]] || return

    local kinds=(${_mboxtool_commands[$command]})
    local kind=${kinds[position]-}
    if [[ -z $kind && ${#kinds[@]} -gt 0 && ${kinds[-1]} == *... ]]; then
        kind=${kinds[-1]}
    fi
    [[ -n $kind ]] && _mboxtool_complete_kind "$kind" "$cur"
}

complete -F _mboxtool mboxtool

# ex: filetype=sh
