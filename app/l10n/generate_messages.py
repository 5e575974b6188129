#!/usr/bin/env python3
"""Writes the English message table and the catalogue's members from intl/messages_en.txt,
and the table of every other language from its intl/messages_<locale>.txt.

Run it after editing the texts:   app/l10n/generate_messages.py
The build does not run it; the files it writes are part of the tree, and the test
app_l10n_generated_files_are_current (`--check`) fails when they differ from the texts.

Each line of messages_en.txt is one message key, in code-unit order of the keys:
    key = "text"
    key(name: type, ...) = "pattern"
The text uses \\" for a double quote, \\n for a line break and \\\\ for a backslash. A pattern
writes an argument as {name} and a choice by the plural rule as
{name, plural, one {...} other {...}}, where # stands for the number. Types: int, text, value
(any object, passed as its text form) and number (integer or real).

A translation (messages_ja.txt, ...) has one line per key it translates, in the same order:
    key = "text"
with the argument names of the English message; a key it leaves out shows the English message.
"""
import os
import re
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.join(HERE, 'intl', 'messages_en.txt')
ROOT = os.path.dirname(os.path.dirname(HERE))
# The languages with a table of their own besides English, by table name.
TRANSLATIONS = {'ja': 'Japanese', 'ko': 'Korean', 'ru': 'Russian', 'vi': 'Vietnamese',
                'zh_CN': 'Simplified Chinese', 'zh_TW': 'Traditional Chinese'}

CPP_TYPES = {'int': 'int64_t', 'text': 'std::string_view', 'value': 'std::string_view', 'number': 'double'}
# Member names that would be C++ keywords take a trailing underscore; the key stays.
KEYWORDS = {
    'alignas', 'alignof', 'and', 'and_eq', 'asm', 'auto', 'bitand', 'bitor', 'bool', 'break', 'case', 'catch',
    'char', 'class', 'compl', 'concept', 'const', 'consteval', 'constexpr', 'constinit', 'const_cast', 'continue',
    'co_await', 'co_return', 'co_yield', 'decltype', 'default', 'delete', 'do', 'double', 'dynamic_cast', 'else',
    'enum', 'explicit', 'export', 'extern', 'false', 'float', 'for', 'friend', 'goto', 'if', 'import', 'inline',
    'int', 'long', 'module', 'mutable', 'namespace', 'new', 'noexcept', 'not', 'not_eq', 'nullptr', 'operator',
    'or', 'or_eq', 'private', 'protected', 'public', 'register', 'reinterpret_cast', 'requires', 'return', 'short',
    'signed', 'sizeof', 'static', 'static_assert', 'static_cast', 'struct', 'switch', 'template', 'this',
    'thread_local', 'throw', 'true', 'try', 'typedef', 'typeid', 'typename', 'union', 'unsigned', 'using',
    'virtual', 'void', 'volatile', 'wchar_t', 'while', 'xor', 'xor_eq',
}

LINE = re.compile(r'^(\w+)(?:\((.*)\))? = "(.*)"$')


class Message:
    def __init__(self, key, params, text):
        self.key = key
        self.params = params  # [(name, type)]
        self.text = text      # unescaped

    @property
    def member(self):
        return self.key + '_' if self.key in KEYWORDS else self.key

    def positional(self):
        """The pattern with each {name} turned into the argument's position."""
        names = [n for n, _ in self.params]

        def repl(m):
            return '{' + str(names.index(m.group(1))) + m.group(2)
        return re.sub(r'\{\s*(\w+)(\s*[,}])', repl, self.text)


def unescape(text, where):
    out, i = [], 0
    while i < len(text):
        c = text[i]
        if c == '\\':
            nxt = text[i + 1:i + 2]
            if nxt not in ('"', 'n', '\\'):
                sys.exit('%s: unknown escape \\%s' % (where, nxt))
            out.append({'"': '"', 'n': '\n', '\\': '\\'}[nxt])
            i += 2
        elif c == '"':
            sys.exit('%s: a double quote inside a text is written \\"' % where)
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def check_pattern(msg, where):
    names = {n for n, _ in msg.params}
    depth = 0
    for c in msg.text:
        depth += {'{': 1, '}': -1}.get(c, 0)
        if depth < 0:
            sys.exit('%s: unbalanced braces' % where)
    if depth:
        sys.exit('%s: unbalanced braces' % where)
    for m in re.finditer(r'\{\s*([^\s,{}]*)\s*(?=[,}])', msg.text):
        if m.group(1) not in names:
            sys.exit('%s: {%s} is not an argument of the message' % (where, m.group(1)))
    for name, _ in msg.params:
        if not re.search(r'\{\s*' + name + r'\s*[,}]', msg.text):
            sys.exit('%s: argument %s is not used' % (where, name))


def read_source(path=SOURCE, english=None):
    """The messages of a text file; with `english`, a translation checked against its keys."""
    messages = []
    with open(path, encoding='utf-8') as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip('\n')
            if not line or line.startswith('#'):
                continue
            where = '%s:%d' % (os.path.relpath(path, ROOT), number)
            m = LINE.match(line)
            if not m:
                sys.exit('%s: expected key = "text" or key(name: type) = "pattern"' % where)
            params = []
            if english is not None:
                if m.group(1) not in english:
                    sys.exit('%s: %s is not a key of the English messages' % (where, m.group(1)))
                if m.group(2) is not None:
                    sys.exit('%s: a translation takes the arguments of the English message' % where)
                params = english[m.group(1)].params
            elif m.group(2) is not None:
                for part in m.group(2).split(','):
                    name, _, kind = (s.strip() for s in part.partition(':'))
                    if kind not in CPP_TYPES:
                        sys.exit('%s: unknown argument type "%s"' % (where, kind))
                    params.append((name, kind))
            msg = Message(m.group(1), params, unescape(m.group(3), where))
            check_pattern(msg, where)
            if messages and msg.key.encode('utf-16-be') <= messages[-1].key.encode('utf-16-be'):
                sys.exit('%s: %s is not after %s in code-unit order' % (where, msg.key, messages[-1].key))
            messages.append(msg)
    return messages


def cpp_string(text):
    return '"' + text.replace('\\', '\\\\').replace('"', '\\"').replace('\n', '\\n') + '"'


GENERATED = '// Generated by app/l10n/generate_messages.py from app/l10n/intl/messages_en.txt; do not edit.\n'


def english_table(messages):
    rows = '\n'.join('    {"%s", %s},' % (m.key, cpp_string(m.positional())) for m in messages)
    return GENERATED + '''// The English message table: every key of the catalogue, in code-unit order.
#include "app/l10n/intl/messages_all.h"

namespace zelk::app {
namespace {

constexpr MessageEntry kEnglishMessages[] = {
%s
};

}  // namespace

const MessageTable& englishMessages() {
  static constexpr MessageTable kTable{"en", kEnglishMessages};
  return kTable;
}

}  // namespace zelk::app
''' % rows


def translated_table(name, messages):
    rows = '\n'.join('    {"%s", %s},' % (m.key, cpp_string(m.positional())) for m in messages)
    return (GENERATED.replace('messages_en.txt', 'messages_%s.txt' % name) + '''// The %s message table: the keys it translates, in code-unit order.
#include "app/l10n/intl/messages_all.h"

namespace zelk::app {
namespace {

constexpr MessageEntry %s[] = {
%s
};

}  // namespace

const MessageTable& %s() {
  static constexpr MessageTable kTable{"%s", %s};
  return kTable;
}

}  // namespace zelk::app
''' % (TRANSLATIONS[name], 'k' + table_function(name)[0].upper() + table_function(name)[1:], rows,
       table_function(name), name, 'k' + table_function(name)[0].upper() + table_function(name)[1:]))


def table_function(name):
    """japaneseMessages for ja, simplifiedChineseMessages for zh_CN: the accessor messages_all.h declares."""
    words = TRANSLATIONS[name].split()
    return words[0].lower() + ''.join(words[1:]) + 'Messages'


def key_header(messages):
    keys = '\n'.join('  %s,' % m.member for m in messages)
    return GENERATED + '''// The message keys by their position in the English table.
#pragma once

#include <cstddef>
#include <cstdint>

namespace zelk::app {

enum class MessageKey : uint16_t {
%s
};

inline constexpr size_t kMessageKeyCount = %d;

}  // namespace zelk::app
''' % (keys, len(messages))


def signature(m):
    return ', '.join('%s %s' % (CPP_TYPES[t], n) for n, t in m.params)


def arg(name, kind):
    if kind == 'int':
        return 'MessageArg(%s)' % name
    if kind == 'number':
        return 'MessageArg(%s)' % name
    return 'MessageArg(std::string(%s))' % name


def members_header(messages):
    lines = []
    for m in messages:
        lines.append('std::string %s(%s) const;' % (m.member, signature(m)))
    return GENERATED + '''// The catalogue's members, one per message key, each named as its key: included inside
// AppLocalizations (l10n.h).
// clang-format off
%s
// clang-format on
''' % '\n'.join(lines)


def members_source(messages):
    lines = []
    for m in messages:
        if m.params:
            args = ', '.join(arg(n, t) for n, t in m.params)
            body = 'return LookUp(MessageKey::%s, {%s});' % (m.member, args)
        else:
            body = 'return LookUp(MessageKey::%s);' % m.member
        lines.append('std::string AppLocalizations::%s(%s) const { %s }' % (m.member, signature(m), body))
    return GENERATED + '''// Every member looks its key up with its arguments, in the order the member takes them.
#include "app/l10n/l10n.h"

#include "app/l10n/message_key.h"
#include "app/l10n/message_registry.h"

namespace zelk::app {
namespace {

std::string LookUp(MessageKey key, std::initializer_list<MessageArg> args = {}) {
  return MessageRegistry::instance().lookup(static_cast<size_t>(key), std::span(args.begin(), args.size()));
}

}  // namespace

// clang-format off
%s
// clang-format on

}  // namespace zelk::app
''' % '\n'.join(lines)


def sample(kind):
    return {'int': '0', 'text': '""', 'value': '""', 'number': '0.0'}[kind]


def members_test(messages):
    calls = []
    for m in messages:
        args = ', '.join(sample(t) for _, t in m.params)
        calls.append('      {"%s", l.%s(%s)},' % (m.key, m.member, args))
    return GENERATED + '''// Each member reaches the message of its own key: under a table whose every message is its
// key, every member returns the name of the key it looks up.
#include <gtest/gtest.h>

#include <vector>

#include "app/l10n/intl/messages_all.h"
#include "app/l10n/l10n.h"
#include "app/l10n/message_key.h"
#include "app/l10n/message_registry.h"

namespace zelk::app {
namespace {

// The English keys, each with itself as its message.
const MessageTable* KeyEchoTable(std::string_view name) {
  static const std::vector<MessageEntry> entries = [] {
    std::vector<MessageEntry> out;
    for (const MessageEntry& e : englishMessages().entries) out.push_back({e.key, e.key});
    return out;
  }();
  static const MessageTable table{"en", entries};
  return name == "en" ? &table : nullptr;
}

TEST(CatalogueMembers, EveryMemberLooksUpItsOwnKey) {
  ScopedMessageRegistry scoped(&KeyEchoTable);
  ASSERT_TRUE(scoped.registry().initializeMessages("en"));
  scoped.registry().setCurrentLocale("en");
  const AppLocalizations& l = AppLocalizations::of();
  const std::pair<const char*, std::string> calls[] = {
%s
  };
  ASSERT_EQ(std::size(calls), kMessageKeyCount);
  for (const auto& [key, text] : calls) EXPECT_EQ(text, key);
}

}  // namespace
}  // namespace zelk::app
''' % '\n'.join(calls)


def outputs(messages):
    english = {m.key: m for m in messages}
    tables = {}
    for name in TRANSLATIONS:
        source = os.path.join(HERE, 'intl', 'messages_%s.txt' % name)
        tables['app/l10n/intl/messages_%s.cpp' % name] = translated_table(name, read_source(source, english))
    return {
        **tables,
        'app/l10n/intl/messages_en.cpp': english_table(messages),
        'app/l10n/message_key.h': key_header(messages),
        'app/l10n/catalogue_members.h': members_header(messages),
        'app/l10n/catalogue_members.cpp': members_source(messages),
        'app/l10n/catalogue_members_test.cpp': members_test(messages),
    }


def main():
    check = '--check' in sys.argv[1:]
    stale = []
    for rel, text in outputs(read_source()).items():
        path = os.path.join(ROOT, rel)
        old = open(path, encoding='utf-8').read() if os.path.exists(path) else None
        if old == text:
            continue
        if check:
            stale.append(rel)
        else:
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
            print('wrote', rel)
    if stale:
        sys.exit('not generated from the current texts (run app/l10n/generate_messages.py): ' + ', '.join(stale))


if __name__ == '__main__':
    main()
