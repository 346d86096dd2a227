#!/usr/bin/env python3
"""Prints how many methods each named class declares in its header.

    scripts/count-methods.py [--build DIR] [CLASS...]

Without names it counts AppDelegate, DeckRuntime, MacMediaAdapter,
AnnotationWorkspace and AnnotationPDFView; names given are counted as well.

The counts come from clang's AST (clang++ -fsyntax-only -Xclang
-ast-dump=json with -ast-dump-filter) of the header on its own, compiled
with the flags DIR/compile_commands.json gives the source file named like it
(else a source that includes it); DIR is build/default unless given (run
`cmake --preset default` first).

Counting rule: every function the class's own definition declares, written
in the header: member functions, constructors, the destructor, conversion
operators and member function templates, whether virtual, static, defaulted,
deleted or pure. Not counted: what the compiler declares implicitly, friend
declarations, methods of nested classes, and data members. An overload is one
declaration each; a method declared in the class and defined in a source file
counts once.
"""

import argparse
import json
import os
import re
import shlex
import subprocess
import sys

DEFAULT_CLASSES = ["AppDelegate", "DeckRuntime", "MacMediaAdapter", "AnnotationWorkspace", "AnnotationPDFView"]
METHOD_KINDS = {"CXXMethodDecl", "CXXConstructorDecl", "CXXDestructorDecl", "CXXConversionDecl",
                "FunctionTemplateDecl"}
SKIPPED_DIRS = {"build", ".git", "tests", "fuzz", "bench"}


def find_header(root, name):
    """The header under root that defines class (or struct) `name`."""
    pattern = re.compile(r"^\s*(class|struct)\s+(\w+\s+)?" + re.escape(name) + r"\b[^;]*$", re.MULTILINE)
    found = []
    for directory, subdirs, files in os.walk(root):
        subdirs[:] = sorted(d for d in subdirs if d not in SKIPPED_DIRS and not d.startswith("."))
        for file in sorted(files):
            if not file.endswith((".h", ".hpp")):
                continue
            path = os.path.join(directory, file)
            with open(path, encoding="utf-8", errors="replace") as handle:
                if pattern.search(handle.read()):
                    found.append(path)
    # A header named after the class wins over one that merely mentions it.
    found.sort(key=lambda path: os.path.splitext(os.path.basename(path))[0] != name)
    return found[0] if found else None


def compile_entry(commands, source):
    """The compile command (as an argument list) that builds `source`.

    A unity build compiles batches: the batch that includes the source lends
    its flags, and the source itself takes the batch's place."""
    source = os.path.realpath(source)
    for entry in commands:
        file = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        included = file == source
        if not included and "Unity" in file and os.path.exists(file):
            with open(file, encoding="utf-8", errors="replace") as handle:
                included = ('"' + source + '"') in handle.read()
        if not included:
            continue
        arguments = entry.get("arguments") or shlex.split(entry["command"])
        kept = []
        skip = False
        for argument in arguments[1:]:
            if skip:
                skip = False
                continue
            if argument in ("-o", "-c"):
                skip = argument == "-o"
                continue
            if os.path.realpath(os.path.join(entry["directory"], argument)) == file:
                continue
            kept.append(argument)
        return entry["directory"], kept
    return None


def source_for(root, header, commands):
    """A source file that includes `header`: its namesake first."""
    stem = os.path.splitext(header)[0]
    for ending in (".cpp", ".cc", ".cxx"):
        if os.path.exists(stem + ending) and compile_entry(commands, stem + ending):
            return stem + ending
    include = os.path.relpath(header, root)
    for entry in commands:
        file = os.path.realpath(os.path.join(entry["directory"], entry["file"]))
        candidates = [file]
        if "Unity" in file and os.path.exists(file):
            with open(file, encoding="utf-8", errors="replace") as handle:
                candidates = re.findall(r'#include "([^"]+)"', handle.read())
        for candidate in candidates:
            if os.path.exists(candidate):
                with open(candidate, encoding="utf-8", errors="replace") as handle:
                    if '"' + include + '"' in handle.read():
                        return candidate
    return None


def dumped_decls(text):
    """The JSON objects the filtered dump prints one after another."""
    decoder = json.JSONDecoder()
    position = 0
    while True:
        start = text.find("{", position)
        if start < 0:
            return
        try:
            value, position = decoder.raw_decode(text, start)
        except json.JSONDecodeError:
            position = start + 1
            continue
        yield value


def count_methods(root, commands, name):
    header = find_header(root, name)
    if header is None:
        raise LookupError(f"{name}: no header under {root} defines it")
    source = source_for(root, header, commands)
    if source is None:
        raise LookupError(f"{name}: no compiled source includes {os.path.relpath(header, root)}")
    directory, flags = compile_entry(commands, source)
    # The header alone: every header compiles on its own, and the dump then
    # holds nothing of the sources' other classes.
    command = ["clang++", *flags, "-Wno-unknown-warning-option", "-Wno-pragma-once-outside-header", "-Wno-error",
               "-fsyntax-only", "-Xclang", "-ast-dump=json", "-Xclang", "-ast-dump-filter=" + name,
               "-x", "c++", header]
    run = subprocess.run(command, cwd=directory, capture_output=True, text=True)
    for decl in dumped_decls(run.stdout):
        if decl.get("kind") == "CXXRecordDecl" and decl.get("name") == name and decl.get("completeDefinition"):
            methods = [child for child in decl.get("inner", [])
                       if child.get("kind") in METHOD_KINDS and not child.get("isImplicit")]
            if run.returncode != 0:
                # An error outside the class (a header that leans on its
                # includer) still leaves the class's declarations whole.
                errors = run.stderr.count(" error: ")
                print(f"{name}: counted, though clang++ found {errors} error(s) in {header} alone", file=sys.stderr)
            return os.path.relpath(header, root), len(methods)
    if run.returncode != 0:
        raise RuntimeError(f"{name}: clang++ failed on {header}:\n{run.stderr[-4000:]}")
    raise LookupError(f"{name}: clang's dump of {header} holds no definition of it")


def main():
    root = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
    parser = argparse.ArgumentParser(description="Declared methods per class, from clang's AST.")
    parser.add_argument("--build", default=os.path.join(root, "build", "default"),
                        help="build folder holding compile_commands.json")
    parser.add_argument("classes", nargs="*", help="more class names to count")
    options = parser.parse_args()
    database = os.path.join(options.build, "compile_commands.json")
    if not os.path.exists(database):
        sys.exit(f"{database}: not found; run `cmake --preset default` first")
    with open(database, encoding="utf-8") as handle:
        commands = json.load(handle)
    names = DEFAULT_CLASSES + [name for name in options.classes if name not in DEFAULT_CLASSES]
    failed = False
    for name in names:
        try:
            header, count = count_methods(root, commands, name)
        except (LookupError, RuntimeError) as error:
            print(error, file=sys.stderr)
            failed = True
            continue
        print(f"{name}\t{count}\t{header}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
