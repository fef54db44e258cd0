"""Compiles every C++ block of a Markdown file as shown, each as a translation unit of
its own, and runs each that is a whole program.

Usage: readme_snippets.py MARKDOWN WORK_DIR CXX COMPILE_FLAGS LINK_FLAGS [HEADER=FLAGS...]

COMPILE_FLAGS and LINK_FLAGS are one argument each, split as a shell would. A block
that includes <HEADER> gets FLAGS as well, on its compile and link lines; FLAGS "-"
means this build has no such library, and the block is left out with a note.

A block is C++ when its fence says cpp (or c++, cxx); every fence must say what its block holds, so
that no C++ goes untested under a fence without a language. A block with a main is a
program: it must build, and run with exit code 0. Any other block must compile.
Exit code 1 when a block fails, with the block's first line and what the compiler or
the program said.
"""

import os
import re
import shlex
import subprocess
import sys

FENCE = re.compile(r"^(\s*)(`{3,}|~{3,})\s*([^\s`]*)")
CPP = ("cpp", "c++", "cxx")
MAIN = re.compile(r"\bint\s+main\s*\(")
INCLUDE = re.compile(r"^\s*#\s*include\s*<([^>]+)>", re.MULTILINE)
COMPILE_GUARD_S = 300
RUN_GUARD_S = 120


class Block:
    def __init__(self, line, language, text):
        self.line = line  # of its opening fence, from 1
        self.language = language
        self.text = text

    def is_program(self):
        return MAIN.search(self.text) is not None

    def first_line(self):
        return next((l.strip() for l in self.text.splitlines() if l.strip()), "(empty)")


def blocks_of(markdown):
    """The fenced blocks, each without the indentation of its fence. An unclosed fence
    runs to the end, as Markdown has it."""
    blocks = []
    lines = markdown.splitlines()
    i = 0
    while i < len(lines):
        opening = FENCE.match(lines[i])
        if not opening:
            i += 1
            continue
        indent, fence, language = opening.groups()
        closing = re.compile(r"^\s*" + re.escape(fence[0]) + "{%d,}\\s*$" % len(fence))
        body = []
        j = i + 1
        while j < len(lines) and not closing.match(lines[j]):
            line = lines[j]
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
            j += 1
        blocks.append(Block(i + 1, language, "\n".join(body) + "\n"))
        i = j + 1
    return blocks


def run(command, guard_s, cwd=None):
    try:
        result = subprocess.run(command, cwd=cwd, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=guard_s)
    except subprocess.TimeoutExpired:
        return None, "no end within %d s" % guard_s
    return result.returncode, result.stdout.decode(errors="replace")


def check_block(block, name, work_dir, cxx, compile_flags, link_flags, needs):
    """(whether it compiled, None when it passes or else what went wrong)."""
    extra = []
    for header in INCLUDE.findall(block.text):
        if header in needs:
            extra += needs[header]
    source = os.path.join(work_dir, name + ".cpp")
    with open(source, "w") as out:
        out.write(block.text)
    program = block.is_program()
    if program:
        target = os.path.join(work_dir, name)
        command = [cxx] + compile_flags + [source, "-o", target] + extra + link_flags
    else:
        target = os.path.join(work_dir, name + ".o")
        command = [cxx] + compile_flags + extra + ["-c", source, "-o", target]
    code, said = run(command, COMPILE_GUARD_S)
    if code != 0:
        return False, "does not compile (%s):\n%s" % (" ".join(command), said)
    if not program:
        return True, None
    code, said = run([target], RUN_GUARD_S, cwd=work_dir)
    if code != 0:
        if code is None:
            ending = said
        elif code < 0:
            ending = "is killed by signal %d" % -code
        else:
            ending = "exits with %d" % code
        return True, "builds, but %s:\n%s" % (ending, said)
    return True, None


def main(argv):
    if len(argv) < 6:
        print(__doc__)
        return 2
    markdown, work_dir, cxx = argv[1], argv[2], argv[3]
    compile_flags, link_flags = shlex.split(argv[4]), shlex.split(argv[5])
    needs = {}
    for need in argv[6:]:
        header, _, flags = need.partition("=")
        needs[header] = None if flags == "-" else shlex.split(flags)
    with open(markdown) as text:
        blocks = blocks_of(text.read())
    os.makedirs(work_dir, exist_ok=True)
    for earlier in os.listdir(work_dir):
        if earlier.startswith("block_"):
            os.remove(os.path.join(work_dir, earlier))
    where = os.path.basename(markdown)

    failures = []
    for block in blocks:
        if not block.language:
            failures.append("%s:%d: a block without a language: say what it holds "
                            "(cpp, sh, text, ...)" % (where, block.line))
    cpp = [b for b in blocks if b.language in CPP]
    compiled = programs = ran = left_out = 0
    for block in cpp:
        lacking = [h for h in INCLUDE.findall(block.text) if h in needs and needs[h] is None]
        if lacking:
            print("%s:%d: left out, this build has no %s" % (where, block.line, lacking[0]))
            left_out += 1
            continue
        program = block.is_program()
        built, problem = check_block(block, "block_%d" % block.line, work_dir, cxx,
                                     compile_flags, link_flags, needs)
        compiled += built
        programs += program
        ran += program and built and not problem
        if problem:
            failures.append("%s:%d: the block that begins `%s` %s" %
                            (where, block.line, block.first_line(), problem))
    for failure in failures:
        print(failure)
    print("%d of %d C++ blocks compile as shown, %d of %d whole programs run%s" %
          (compiled, len(cpp), ran, programs, ", %d left out" % left_out if left_out else ""))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
