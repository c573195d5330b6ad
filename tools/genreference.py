#!/usr/bin/env python3
"""Makes the reference of corvnet's interface, in Markdown, from the tables in resources/
(the same ones the header, the .def file and the type library come from), so that it cannot
drift from them:

    genreference.py build DIR    writes DIR/index.md, one page per part of the library
                                 (the folder of src/ that defines its exports), constants.md
                                 and errors.md
    genreference.py check DIR    fails when a page lacks an export, a constant or an error
                                 code of the tables, or names an export they do not have

Each export's entry gives its declaration, what it does and returns (its contract in
resources/functions.txt), its parameters, its ANSI or wide twin, where it is defined, and
the error codes it can record: those named in its body and in every function of the library
it calls, followed through the sources of src/ (so the list is what some path can record,
never fewer).
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import geninterface as gi  # noqa: E402

ROOT = gi.ROOT

# What each folder of src/ holds, for its page.
PARTS = {
    "core": "Start-up, shut-down and errors",
    "provider": "The sockets provider and tracing",
    "connect": "Connections: connect, listen, accept, control, names and addresses",
    "events": "Events and callbacks",
    "transfer": "Data: raw reads and writes, lines, streams",
    "secure": "The secure channel",
    "hosts": "Host names and addresses",
    "proxy": "Proxies",
    "module": "Handle transfer",
}


def defining_part(name):
    """The folder of src/ whose file defines the export (its one definition)."""
    pattern = re.compile(r"\bWINAPI\s+%s\s*\(" % re.escape(name))
    for part in PARTS:
        folder = os.path.join(ROOT, "src", part)
        for file in sorted(os.listdir(folder)):
            if file.endswith(".cpp"):
                with open(os.path.join(folder, file), encoding="utf-8") as f:
                    if pattern.search(f.read()):
                        return part, "src/%s/%s" % (part, file)
    return None, None


# A function's head at the start of a line: its name is the word before the first "(".
FUNCTION_HEAD = re.compile(r'^(?:extern "C" )?(?:static |inline )?[A-Za-z_][\w\s\*:<>,]*?\b(\w+)\s*\(',
                           re.M)


def function_bodies():
    """The body of every function the library's sources define, by name (the bodies of
    functions of one name in several files joined)."""
    bodies = {}
    for part in PARTS:
        folder = os.path.join(ROOT, "src", part)
        for file in sorted(os.listdir(folder)):
            if not file.endswith(".cpp"):
                continue
            with open(os.path.join(folder, file), encoding="utf-8") as f:
                text = f.read()
            for m in FUNCTION_HEAD.finditer(text):
                i, depth, start = m.end(), 0, None
                while i < len(text):
                    c = text[i]
                    if c == ";" and start is None:
                        break
                    if c == "{":
                        start = i if start is None else start
                        depth += 1
                    elif c == "}" and start is not None:
                        depth -= 1
                        if depth == 0:
                            bodies[m.group(1)] = bodies.get(m.group(1), "") + text[start:i + 1]
                            break
                    i += 1
    return bodies


PROVIDER = "the provider"


def recordable_errors(name, bodies, codes, memo, stack=()):
    """The codes the function's body names, with those of the library functions it calls;
    PROVIDER when the provider's own errors can come through."""
    if name in memo:
        return memo[name]
    if name in stack:
        return set()
    body = bodies.get(name, "")
    found = set(re.findall(r"\bLN_ERROR_\w+", body)) & codes
    if re.search(r"\b(SetErrorFromProvider|SetProviderError)\b", body):
        found.add(PROVIDER)
    for callee in set(re.findall(r"\b([A-Z]\w+)\s*\(", body)) - {name}:
        if callee in bodies:
            found |= recordable_errors(callee, bodies, codes, memo, stack + (name,))
    memo[name] = found
    return found


def twin(name, names):
    """The export's ANSI or wide form, when the interface has both."""
    if name.endswith("A") and name[:-1] + "W" in names:
        return name[:-1] + "W"
    if name.endswith("W") and name[:-1] + "A" in names:
        return name[:-1] + "A"
    return None


def anchor(name):
    return name.lower()


def entry(ordinal, result, name, params, contract, names, source, errors):
    purpose, _, returns = contract.rpartition(";")
    if not purpose:
        purpose, returns = contract, ""
    decl = "%s WINAPI %s(%s);" % (result, name,
                                   ", ".join("%s %s" % (p[0], p[1]) for p in params) or "VOID")
    s = ["### %s\n\n" % name, "```c\n%s\n```\n\n" % decl, "%s.\n\n" % purpose.strip().rstrip(".")]
    if params:
        s.append("| parameter | type |\n|---|---|\n")
        for p in params:
            s.append("| `%s` | `%s` |\n" % (p[1], p[0]))
        s.append("\n")
    if returns.strip():
        s.append("**Returns:** %s.\n\n" % returns.strip().rstrip("."))
    other = twin(name, names)
    if other:
        s.append("**%s form:** [`%s`](#%s).\n\n"
                 % ("Wide" if other.endswith("W") else "ANSI", other, anchor(other)))
    listed = sorted(e for e in errors if e != PROVIDER)
    if listed or PROVIDER in errors:
        words = ["[`%s`](errors.md#%s)" % (e, e.lower()) for e in listed]
        if PROVIDER in errors:
            words.append("the sockets provider's own (0x80040000 plus its `WSAE` number)")
        s.append("**Errors it can record** (read with `InetGetLastError`): %s.\n\n"
                 % ", ".join(words))
    else:
        s.append("**Errors it can record:** none.\n\n")
    s.append("Ordinal %d; defined in `%s`.\n\n" % (ordinal, source))
    return "".join(s)


def pages():
    functions = gi.functions()
    names = {f[2] for f in functions}
    bodies = function_bodies()
    codes = {n for n, _, _, _ in gi.errors() if n != "-"}
    memo = {}
    by_part = {part: [] for part in PARTS}
    for ordinal, result, name, params, contract in functions:
        part, source = defining_part(name)
        if part is None:
            raise SystemExit("genreference: no definition of %s under src/" % name)
        errors = recordable_errors(name, bodies, codes, memo)
        by_part[part].append(entry(ordinal, result, name, params, contract, names, source,
                                   errors))
    out = {}
    index = ["# corvnet %s reference\n\n" % gi.version(),
             "Every export of `corvnet.dll`, by the part of the library that holds it; "
             "[the constants](constants.md) and [the error codes](errors.md).\n\n"]
    for part, title in PARTS.items():
        if not by_part[part]:
            continue
        index.append("- [%s](%s.md): %d exports\n" % (title, part, len(by_part[part])))
        out["%s.md" % part] = "# %s\n\n" % title + "".join(by_part[part])
    out["index.md"] = "".join(index)
    groups = {}
    for g, n, v in gi.constants():
        groups.setdefault(g, []).append((n, v))
    s = ["# Constants\n\n"]
    for g, items in groups.items():
        s.append("## %s\n\n| name | value |\n|---|---|\n" % g)
        s.extend("| `%s` | `%s` |\n" % (n, v) for n, v in items)
        s.append("\n")
    out["constants.md"] = "".join(s)
    s = ["# Error codes\n\n`InetGetLastError` returns them; `InetGetErrorString` gives the "
         "text.\n\n| code | name | text |\n|---|---|---|\n"]
    for n, c, t, _ in gi.errors():
        name = '<a id="%s"></a>`%s`' % (n.lower(), n) if n != "-" else ""
        s.append("| `0x%08X` | %s | %s |\n" % (c, name, t))
    out["errors.md"] = "".join(s)
    return out


def check(directory):
    """Every export, constant and error code has its entry; no entry names another."""
    text = {}
    for name in os.listdir(directory):
        if name.endswith(".md"):
            with open(os.path.join(directory, name), encoding="utf-8") as f:
                text[name] = f.read()
    documented = set()
    without_errors = []
    for name, body in text.items():
        if name not in ("index.md", "constants.md", "errors.md"):
            documented |= set(re.findall(r"^### (\w+)$", body, re.M))
            for section in re.split(r"^(?=### )", body, flags=re.M)[1:]:
                if "**Errors it can record" not in section:
                    without_errors.append(section.split("\n", 1)[0][4:])
    exports = {f[2] for f in gi.functions()}
    problems = ["no entry for the export %s" % n for n in sorted(exports - documented)]
    problems += ["an entry for %s, which is not an export" % n for n in sorted(documented - exports)]
    problems += ["the entry of %s names no errors" % n for n in sorted(without_errors)]
    constants = text.get("constants.md", "")
    problems += ["no entry for the constant %s" % n for _, n, _ in gi.constants()
                 if "`%s`" % n not in constants]
    errors = text.get("errors.md", "")
    problems += ["no entry for the error 0x%08X" % c for _, c, _, _ in gi.errors()
                 if "`0x%08X`" % c not in errors]
    for p in problems:
        print("genreference: " + p)
    print("genreference: %d exports, %d constants, %d error codes; %s"
          % (len(exports), len(gi.constants()), len(gi.errors()),
             "all have entries" if not problems else "%d problems" % len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "build":
        os.makedirs(sys.argv[2], exist_ok=True)
        for name, body in pages().items():
            with open(os.path.join(sys.argv[2], name), "w", encoding="utf-8", newline="\n") as f:
                f.write(body)
    elif len(sys.argv) == 3 and sys.argv[1] == "check":
        sys.exit(check(sys.argv[2]))
    else:
        print(__doc__)
        sys.exit(2)
