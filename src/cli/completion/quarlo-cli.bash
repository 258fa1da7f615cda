# bash completion for quarlo-cli: its commands, each command's options (as `quarlo-cli <command>
# --help` lists them) and folders after -o. tests/cli/completion_test.py checks it against the
# program's own help.

_quarlo_cli_options()
{
    local options="--card -q --quiet --verbose --help"
    case $1 in
        extract) options+=" --code --json" ;;
        files | history) options+=" --json" ;;
        download | open) options+=" -o --limit-rate --connections --json" ;;
        get) options+=" --code -o --limit-rate --connections --json" ;;
        card) ;;
        *) return 1 ;;
    esac
    echo "$options"
}

_quarlo_cli_folders()
{
    compopt -o filenames 2>/dev/null
    local IFS=$'\n'
    COMPREPLY=($(compgen -d -- "$1"))
}

_quarlo_cli()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev= before=
    ((COMP_CWORD > 0)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
    ((COMP_CWORD > 1)) && before=${COMP_WORDS[COMP_CWORD - 2]}
    COMPREPLY=()

    if ((COMP_CWORD == 1)); then
        COMPREPLY=($(compgen -W "extract files download get open history card --help --version" -- "$cur"))
        return 0
    fi
    local options
    options=$(_quarlo_cli_options "${COMP_WORDS[1]}") || return 0

    # "-o dir", and "-o=dir", which bash splits at the "=" into three words.
    if [[ $prev == "=" ]]; then
        prev=$before
        [[ $options == *" -o "* ]] && [[ $prev == @(-o|--o|-output|--output) ]] && _quarlo_cli_folders "$cur"
        return 0
    fi
    case $prev in
        -o | --o | -output | --output)
            [[ $options == *" -o "* ]] && _quarlo_cli_folders "$cur"
            return 0
            ;;
        -card | --card | -code | --code | -limit-rate | --limit-rate | -connections | --connections)
            return 0 # a value of the user's own
            ;;
    esac
    if [[ $cur == -* ]]; then
        COMPREPLY=($(compgen -W "$options" -- "$cur"))
    fi
    return 0
}

complete -F _quarlo_cli quarlo-cli
