#!/usr/bin/env python3
"""quarlo-cli's shell completions against the program's own help. bash: it offers exactly the
commands that `quarlo-cli --help` lists and, for each, exactly the options that `quarlo-cli
<command> --help` lists (and --help); folders after -o, in both spellings that bash splits;
nothing where the value is the user's own. zsh: the same commands and options, and folders (by
zsh's own _path_files) in the same places; zsh's completion builtins are stood in for by
functions that print what they are given, so the function runs outside an interactive shell.

usage: completion_test.py <quarlo-cli> <bash completion> <zsh completion>
"""

import os
import re
import subprocess
import sys
import tempfile

PROGRAM, SCRIPT, ZSH_SCRIPT = (os.path.abspath(argument) for argument in sys.argv[1:4])
FOLDERS = "<folders>"  # what the stand-in of zsh's _path_files -/ prints
VALUE_OPTIONS = ("--limit-rate", "--connections")  # the downloading commands' numeric options


def program_text(*arguments):
    return subprocess.run([PROGRAM, *arguments], capture_output=True, text=True, check=True).stdout


def listed_commands(overview):
    block = overview.split("命令：\n", 1)[1].split("\n\n", 1)[0]
    return {match.group(1) for match in re.finditer(r"^  ([a-z]+) ", block, re.MULTILINE)}


def listed_options(help_text):
    options = set()
    for line in help_text.splitlines():
        if line.startswith("  -"):
            options.update(re.findall(r"(?<![\w-])(--?[a-z][a-z-]*)", line))
    return options


def complete(words, cwd=None):
    """What bash offers for the last of `words`, through the function that the script registers."""
    driver = r"""
        source "$1"; shift
        spec=$(complete -p quarlo-cli) || exit 3
        function=${spec##*-F }; function=${function%% *}
        COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
        "$function" quarlo-cli "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]}"
        for word in "${COMPREPLY[@]}"; do printf '%s\n' "$word"; done
    """
    run = subprocess.run(["bash", "--norc", "--noprofile", "-c", driver, "completion", SCRIPT, *words],
                         capture_output=True, text=True, cwd=cwd)
    if run.returncode != 0:
        raise AssertionError(f"{words}: bash ended with {run.returncode}: {run.stderr}")
    return set(run.stdout.splitlines())


def complete_zsh(words):
    """What the zsh function hands to compadd for the last of `words` (unfiltered: compadd itself
    matches the typed prefix), or FOLDERS where it asks zsh for folders."""
    driver = r"""
        compadd() { local word; for word in "$@"; do [[ $word == -- ]] || print -r -- $word; done }
        _path_files() { [[ $1 == -/ ]] && print -r -- '<folders>' }
        compset() { [[ $1 == -P ]] && PREFIX=${PREFIX#*=} }
        script=$1; shift
        words=("$@"); CURRENT=$#; PREFIX=${words[CURRENT]}
        source $script
    """
    run = subprocess.run(["zsh", "-f", "-c", driver, "completion", ZSH_SCRIPT, *words],
                         capture_output=True, text=True)
    if run.stderr:
        raise AssertionError(f"{words}: zsh said: {run.stderr}")
    return set(run.stdout.splitlines())


def main():
    failures = []

    def expect(words, expected, cwd=None):
        offered = complete(words, cwd)
        if offered != set(expected):
            failures.append(f"{words[1:]}: offered {sorted(offered)}, expected {sorted(expected)}")

    commands = listed_commands(program_text("--help"))
    if len(commands) < 5:
        failures.append(f"--help lists too few commands to check: {sorted(commands)}")
    expect(["quarlo-cli", ""], commands | {"--help", "--version"})
    expect(["quarlo-cli", "--h"], {"--help"})
    for command in sorted(commands):
        options = listed_options(program_text(command, "--help")) | {"--help"}
        expect(["quarlo-cli", command, "-"], options)
        expect(["quarlo-cli", command, "--q"], {option for option in options if option.startswith("--q")})
        expect(["quarlo-cli", command, "--card", ""], set())
    expect(["quarlo-cli", "nosuchcommand", "-"], set())

    def expect_zsh(words, expected):
        offered = complete_zsh(words)
        if offered != set(expected):
            failures.append(f"zsh {words[1:]}: offered {sorted(offered)}, expected {sorted(expected)}")

    expect_zsh(["quarlo-cli", ""], commands | {"--help", "--version"})
    for command in sorted(commands):
        options = listed_options(program_text(command, "--help")) | {"--help"}
        expect_zsh(["quarlo-cli", command, "-"], options)
        expect_zsh(["quarlo-cli", command, "--card", ""], set())
        takes_folder = "-o" in options
        expect_zsh(["quarlo-cli", command, "x", "-o", ""], {FOLDERS} if takes_folder else set())
        expect_zsh(["quarlo-cli", command, "x", "--output=my"], {FOLDERS} if takes_folder else set())
    # Nothing after an option whose value is the user's own number, not even options for a "-".
    for option in VALUE_OPTIONS:
        for typed in ("", "-"):
            expect_zsh(["quarlo-cli", "download", "t1", option, typed], set())
    expect_zsh(["quarlo-cli", "nosuchcommand", "-"], set())

    with tempfile.TemporaryDirectory() as folder:
        for name in ("my downloads", "中文目录", "mine", ".hidden"):
            os.mkdir(os.path.join(folder, name))
        with open(os.path.join(folder, "my file.txt"), "w") as file:
            file.write("not a folder\n")
        # Folders only (hidden ones too, as bash's own file name completion offers them), names
        # with spaces whole.
        expect(["quarlo-cli", "get", "share", "-o", ""], {"my downloads", "中文目录", "mine", ".hidden"}, folder)
        expect(["quarlo-cli", "download", "t1", "-o", "my"], {"my downloads"}, folder)
        expect(["quarlo-cli", "open", "link", "--output", "中"], {"中文目录"}, folder)
        # "-o=my", as bash splits it.
        expect(["quarlo-cli", "download", "t1", "-o", "=", "mi"], {"mine"}, folder)
        # Not after an option that takes the user's own value, nor for a command without -o.
        expect(["quarlo-cli", "get", "--code", ""], set(), folder)
        for option in VALUE_OPTIONS:
            for typed in ("", "m", "-"):
                expect(["quarlo-cli", "download", "t1", option, typed], set(), folder)
        expect(["quarlo-cli", "card", "-o", ""], set(), folder)
        expect(["quarlo-cli", "files", "-o", "=", ""], set(), folder)

    for failure in failures:
        print(f"FAILED {failure}")
    checked = "bash and zsh: commands, options, folders and values"
    print(f"completion: {'ok' if not failures else 'failed'} ({checked})")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
