"""The manual page against ivpack's own --help texts: every command has a section, every option
and argument of a command is in its section (or, for the options every command takes, in the
commands' introduction), every option the page lists for a command exists, and the page renders
without a warning.

usage: man_page_test.py IVPACK PAGE
"""

import os
import re
import subprocess
import sys


def help_text(ivpack, *command):
    return subprocess.run([ivpack, *command, "--help"], check=True, capture_output=True,
                          text=True).stdout


def help_sections(text):
    """{"Options": [...], "Positionals": [...], "Subcommands": [...]}: each entry's first column."""
    sections = {}
    current = None
    for line in text.splitlines():
        heading = re.fullmatch(r"(\w+):", line)
        if heading:
            current = sections.setdefault(heading.group(1), [])
        elif current is not None and line.startswith("  ") and line.strip():
            current.append(line.split()[0])
    return sections


def plain(roff):
    """The page's source with roff's escapes for minus signs, fonts and zero-width marks gone."""
    return re.sub(r"\\f[BIRP]|\\&", "", roff.replace("\\-", "-"))


def man_sections(page):
    """{("SH", "NAME"): text, ("SS", "build"): text, ...} in the plain source."""
    sections = {}
    key = None
    for line in plain(page).splitlines():
        heading = re.fullmatch(r"\.(SH|SS) (.+)", line)
        if heading:
            key = (heading.group(1), heading.group(2).strip('"'))
            sections[key] = ""
        elif key is not None:
            sections[key] += line + "\n"
    return sections


def names(entries):
    """"-o,--output" gives "-o" and "--output"."""
    return [name for entry in entries for name in entry.split(",")]


def mentioned(word, text):
    return re.search(r"(?<![\w-])" + re.escape(word) + r"(?![\w-])", text) is not None


def listed_options(text):
    """The long options in the tags of a section's .TP paragraphs."""
    lines = text.splitlines()
    tags = [lines[i + 1] for i, line in enumerate(lines[:-1]) if line.startswith(".TP")]
    return {option for tag in tags for option in re.findall(r"--[\w-]+", tag)}


def main():
    ivpack, page_path = sys.argv[1], sys.argv[2]
    with open(page_path, encoding="utf-8") as page_file:
        page = page_file.read()
    sections = man_sections(page)
    faults = []

    top = help_sections(help_text(ivpack))
    commands = top.get("Subcommands", [])
    if not commands:
        faults.append("ivpack --help lists no command")
    top_text = sections.get(("SH", "OPTIONS"), "")
    for name in names(top.get("Options", [])):
        if not mentioned(name, top_text):
            faults.append(f"ivpack {name}: not in OPTIONS")
    for option in listed_options(top_text) - set(names(top.get("Options", []))):
        faults.append(f"OPTIONS lists {option}, which ivpack --help does not know")

    every_command = sections.get(("SH", "COMMANDS"), "")
    for command in commands:
        if ("SS", command) not in sections:
            faults.append(f"ivpack {command}: no section of its own under COMMANDS")
            continue
        text = sections[("SS", command)]
        known = help_sections(help_text(ivpack, command))
        options = names(known.get("Options", []))
        for name in options:
            if not mentioned(name, text) and not mentioned(name, every_command):
                faults.append(f"ivpack {command} {name}: not in its section")
        for name in known.get("Positionals", []):
            if not mentioned(name, text) and not mentioned(name, plain(page)):
                faults.append(f"ivpack {command} {name}: argument not in the page")
        for option in listed_options(text) - set(options):
            faults.append(f"the section of {command} lists {option}, which its --help does not know")
    synopsis = sections.get(("SH", "SYNOPSIS"), "")
    for command in commands:
        if not mentioned(command, synopsis):
            faults.append(f"ivpack {command}: not in SYNOPSIS")

    for required in ("NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "EXAMPLES"):
        if ("SH", required) not in sections:
            faults.append(f"no {required} section")
    examples = sections.get(("SH", "EXAMPLES"), "")
    for command in commands:
        if not re.search(r"^ivpack " + re.escape(command) + r"\b", examples, re.MULTILINE):
            faults.append(f"ivpack {command}: no example")

    # man-db and groff say what they cannot lay out or do not understand on stderr.
    rendered = subprocess.run(["man", "--warnings", "-l", page_path], capture_output=True,
                              text=True, env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8"))
    if rendered.returncode != 0 or rendered.stderr.strip():
        faults.append(f"man --warnings -l: exit {rendered.returncode}: {rendered.stderr.strip()}")

    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
