#!/usr/bin/env python3
"""Sums clang -ftime-trace files: where the compile time of some units goes.

  scripts/time_trace_summary.py [--top N] <trace.json>...

Prints, over all traces given, the time of each phase (frontend, backend, parsing, template
instantiation, code generation), then the templates whose instantiations cost most (function
templates by name without their arguments, and class templates), the functions whose code
generation costs most, and the headers whose parsing costs most. A template's time includes
the instantiations it causes (so different entries overlap), but a template nested in itself
counts once.

Make a trace by compiling one unit again with `-ftime-trace -ftime-trace-granularity=100` added
to its command in build-asan/compile_commands.json; the trace lands beside the object.
"""
import argparse
import collections
import json
import re


def template_name(detail):
    """The name of a template without its arguments: "f<int>(x)" -> "f", "A<B>::g" -> "A<>::g"."""
    out, depth = [], 0
    for ch in detail:
        if ch == "<":
            if depth == 0:
                out.append("<>")
            depth += 1
        elif ch == ">" and depth:
            depth -= 1
        elif depth == 0:
            out.append(ch)
    name = "".join(out)
    return re.sub(r"\(.*$", "", name).strip()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--top", type=int, default=15)
    parser.add_argument("traces", nargs="+")
    args = parser.parse_args()

    phases = collections.Counter()
    inst_fn = collections.Counter()
    inst_fn_count = collections.Counter()
    inst_cls = collections.Counter()
    codegen = collections.Counter()
    codegen_count = collections.Counter()
    headers = collections.Counter()
    for path in args.traces:
        with open(path, encoding="utf-8") as f:
            events = json.load(f)["traceEvents"]
        spans = []  # (start, end, kind, key) of instantiations and generated functions
        opened = []  # headers being parsed: their begin events
        for e in events:
            name, ph = e["name"], e.get("ph")
            detail = e.get("args", {}).get("detail", "")
            if name == "Source" and ph == "b":
                opened.append(e)
            elif name == "Source" and ph == "e" and opened:
                begin = opened.pop()
                headers[begin["args"]["detail"]] += (e["ts"] - begin["ts"]) / 1e6
            elif ph != "X":
                continue
            elif name.startswith("Total "):
                phases[name[len("Total "):]] += e.get("dur", 0) / 1e6
            elif name in ("InstantiateFunction", "InstantiateClass", "CodeGen Function"):
                spans.append((e["ts"], e["ts"] + e.get("dur", 0), name, template_name(detail)))
        # A recursive template (a trait of a trait) nests in itself: count it once, outermost.
        spans.sort(key=lambda s: (s[0], -s[1]))
        stack = []
        for start, end, kind, key in spans:
            while stack and stack[-1][1] <= start:
                stack.pop()
            if not any(s[2] == kind and s[3] == key for s in stack):
                secs = (end - start) / 1e6
                if kind == "InstantiateFunction":
                    inst_fn[key] += secs
                    inst_fn_count[key] += 1
                elif kind == "InstantiateClass":
                    inst_cls[key] += secs
                else:
                    codegen[key] += secs
                    codegen_count[key] += 1
            stack.append((start, end, kind, key))

    def show(title, counter, counts=None):
        print(f"\n{title}")
        for key, secs in counter.most_common(args.top):
            n = f" x{counts[key]}" if counts else ""
            print(f"  {secs:8.2f} s{n:>7}  {key[:150]}")

    print(f"{len(args.traces)} traces")
    for name in ("ExecuteCompiler", "Frontend", "Backend", "Source", "ParseClass",
                 "InstantiateClass", "InstantiateFunction", "PerformPendingInstantiations",
                 "CodeGen Function", "OptModule", "CodeGenPasses"):
        if name in phases:
            print(f"  {name:30} {phases[name]:8.2f} s")
    show("Function templates instantiated (inclusive)", inst_fn, inst_fn_count)
    show("Class templates instantiated (inclusive)", inst_cls)
    show("Code generated", codegen, codegen_count)
    show("Headers parsed (inclusive)", headers)


if __name__ == "__main__":
    main()
