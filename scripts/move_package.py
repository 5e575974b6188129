#!/usr/bin/env python3
"""Moves packages of the kernel and the UI to their homes and rewrites the names that point at them.

Every move that has landed is listed in MOVES, oldest first. A move names its folder moves
(`git mv` of a whole folder), file moves (inside them, or of single files to another package),
the CMake targets it renames, the namespaces it renames, and the names that left one namespace
for another (written qualified by the files that still use them). Two commands:

  scripts/move_package.py rewrite [FILE...]
      Rewrites the given files (default: the files this branch adds or changes against main,
      and untracked ones) for every move: #include paths, CMake target names in DEPS lists,
      namespace names. Run it after rebasing a branch over a move: your new files still name
      the old places. It is safe to run twice and on files that are already right: an include
      is rewritten only when its old path no longer exists and the new one does, a target only
      when no target has the old name any more.

  scripts/move_package.py move NAME
      The move's own commit: `git mv` of its folders and files, then the rewrite over the whole
      tree, and the folder names in comments and documents.
"""
import argparse
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SOURCE_SUFFIXES = ('.h', '.hpp', '.cpp', '.cc', '.inc')
HEADER_SUFFIXES = ('.h', '.hpp', '.inc')
CMAKE_NAMES = ('CMakeLists.txt',)
TEXT_SUFFIXES = SOURCE_SUFFIXES + ('.md', '.txt', '.cmake', '.py', '.sh')
SKIP_DIRS = {'.git', 'third_party'}


@dataclass
class Namespace:
    old: str  # the full name, e.g. zelk::constant
    new: str  # e.g. zelk::api
    short_old: str = ''  # how code inside zelk names it, e.g. constant
    short_new: str = ''  # what it becomes there, e.g. api (or listener::inbound)
    keep_within: str = ''  # files in this namespace keep the short name (it resolves there)


@dataclass
class Move:
    name: str
    dirs: list = field(default_factory=list)  # (old folder, new folder)
    files: list = field(default_factory=list)  # (old path, new path), after the folder moves
    targets: list = field(default_factory=list)  # (old target, new target); a prefix also
    # renames the targets "<old>_*" of the moved folders
    namespaces: list = field(default_factory=list)
    # Namespaces renamed only in the moved files, for a package that shared its namespace with
    # the one it leaves; code outside names the moved symbols by hand.
    own_namespaces: list = field(default_factory=list)  # (old, new)
    # Names that left a namespace for another one, written qualified where they are still used.
    qualify: list = field(default_factory=list)
    # Folders that stay where they are and only take the own_namespaces.
    packages: list = field(default_factory=list)


@dataclass
class Qualify:
    within: str  # files that open this namespace (or one inside it) use the names
    old: str  # the namespace the names left, e.g. zelk::route
    new: str  # the one they went to, e.g. zelk::web; written short (web::) inside zelk
    names: list = field(default_factory=list)  # identifiers; an entry may be a regex (see below)


# The HTTP vocabulary of the control interface that moved from hub/route to hub/web.
WEB_NAMES = [
    'Task', 'Fields', 'Request', 'ResponseWriter', 'Exchange', 'ExchangePtr', 'Handler',
    'Middleware', 'Router', 'HTTPError', 'newError', 'ErrBadRequest', 'ErrUnauthorized',
    'ErrNotFound', 'ErrRequestTimeout', 'EncodeJSON', 'QuoteJSON', 'RenderJSON',
    'RenderJSONText', 'RenderError', 'RenderPlain', 'DecodeJSON', 'getEscapeParam',
    # NoContent() is also the routes' empty RouteResult: only the writer's form moved.
    r'NoContent(?=\(\*)', 'safeEqual', 'authentication', 'corsMiddleware', 'loopbackOnly',
    'IsLoopbackAddress', 'Cors', 'wsFrameHeader', 'wsUpgrade', 'wsWriteServerMessage',
    'IsWebSocket', 'JsonStream', 'kOpText', 'Ticker', 'Wakeup', 'OriginList',
]
WEB_FILES = ['http.h', 'router.cpp', 'reply.cpp', 'middleware.h', 'auth.cpp', 'cors.cpp',
             'loopback_guard.cpp', 'origin_list.h', 'origin_list.cpp', 'websocket.h',
             'websocket.cpp', 'ticker.h', 'ticker.cpp', 'test_writer.h']


MOVES = [
    Move('api',
         dirs=[('kernel/constant', 'kernel/api')],
         targets=[('constant', 'api')],
         namespaces=[Namespace('zelk::constant', 'zelk::api', 'constant', 'api')]),
    Move('listener-typed',
         dirs=[('kernel/listener/inbound', 'kernel/listener/typed')],
         targets=[('listener_inbound', 'listener_typed')]),
    Move('listener-inbound',
         dirs=[('kernel/adapter/inbound', 'kernel/listener/inbound')],
         files=[('kernel/listener/inbound/inbound.h', 'kernel/listener/inbound/metadata.h'),
                ('kernel/listener/inbound/inbound.cpp', 'kernel/listener/inbound/metadata.cpp'),
                ('kernel/listener/inbound/inbound_test.cpp',
                 'kernel/listener/inbound/metadata_test.cpp')],
         targets=[('adapter_inbound', 'listener_inbound')],
         namespaces=[Namespace('zelk::inbound', 'zelk::listener::inbound', 'inbound',
                               'listener::inbound', keep_within='zelk::listener')]),
    Move('override',
         dirs=[('kernel/adapter/provider/override', 'kernel/override')],
         targets=[('adapter_provider_override', 'override')],
         own_namespaces=[('zelk::adapter::provider', 'zelk::override')]),
    Move('web',
         files=[('kernel/hub/route/' + f, 'kernel/hub/web/' + f) for f in WEB_FILES] +
         [('kernel/hub/route/route_test.cpp', 'kernel/hub/web/web_test.cpp')],
         own_namespaces=[('zelk::route', 'zelk::web')],
         qualify=[Qualify('zelk::route', 'zelk::route', 'zelk::web', WEB_NAMES)]),
    Move('app-core',
         dirs=[('app/controller', 'app/core/controller'),
               ('app/actions/core', 'app/core/actions'),
               ('app/manager/core', 'app/core/manager')],
         targets=[('app_controller', 'app_core_controller'),
                  ('app_actions_core', 'app_core_actions'),
                  ('app_manager_core', 'app_core_manager')]),
    Move('ntp-service',
         packages=['kernel/ntp/service'],
         own_namespaces=[('zelk::ntp', 'zelk::ntp::service')],
         qualify=[Qualify('zelk::ntp::service', 'zelk::ntp', 'zelk::ntp::service',
                          ['ReCreateNTPService', 'Service', 'SetSystemTimeFn', 'setSystemTime',
                           'Query', 'QueryResult', 'ToNtpTime', 'FromNtpTime', 'DurationText'])]),
    Move('shadowsocks-aead',
         namespaces=[Namespace('zelk::ssaead', 'zelk::shadowsocks::core::aead', 'ssaead',
                               'shadowsocks::core::aead')]),
    Move('outbound-ssh',
         namespaces=[Namespace('zelk::sshout', 'zelk::outbound::ssh', 'sshout', 'outbound::ssh')]),
    # The HTTP and HTTP/2 transports were in the VMess namespace; `zelk::http` is the HTTP
    # client's (component/http).
    Move('transport-http',
         packages=['kernel/transport/http'],
         own_namespaces=[('zelk::vmess', 'zelk::transport::http')],
         qualify=[Qualify('zelk::vmess', 'zelk::vmess', 'zelk::transport::http',
                          ['H2Config', 'H2Conn', 'StreamH2Conn', 'ConnHandler', 'H2Request',
                           'H2Handler', 'H2HandlerPtr', 'NotFoundHandler', 'H2ServerConfig',
                           'NewH2StreamHandler', 'ServeHTTP2', 'HTTPConfig', 'kMaxHTTPHead',
                           'kDefaultUserAgent', 'CanonicalHeaderKey', 'BuildRequestHead',
                           'HTTPConn', 'NewHTTPConn', 'NewHTTPServerConn', 'PickIndex',
                           'PickOne'])]),
    Move('shadowsocks-core',
         packages=['kernel/transport/shadowsocks/core'],
         own_namespaces=[('zelk::shadowsocks', 'zelk::shadowsocks::core')],
         qualify=[Qualify('zelk::shadowsocks', 'zelk::shadowsocks', 'zelk::shadowsocks::core',
                          ['Cipher', 'CipherPtr', 'AeadCipher', 'StreamCipher', 'Aead2022Cipher',
                           'DummyCipher', 'PickCipher', 'Kdf'])]),
    # The listeners' shared servers and loops (listener.h, loops.h; their namespace was renamed
    # by hand, since handshake.h beside them has a namespace of its own).
    Move('listener-common',
         qualify=[Qualify('zelk::listener', 'zelk::listener', 'zelk::listener::common',
                          ['SplitAddressList', 'StreamListener', 'PacketListener', 'AddressesOf',
                           'CloseEach', 'StreamListeners', 'ClosedFlag', 'NewClosedFlag',
                           'OutOfDescriptors', 'AfterAcceptError', 'StartAcceptLoop',
                           'PacketHandler', 'StartReadLoop', 'SendTo', 'ToSockaddr'])]),
    Move('vmess-codec',
         packages=['kernel/transport/vmess/codec'],
         own_namespaces=[('zelk::vmess', 'zelk::vmess::codec')],
         namespaces=[Namespace('zelk::vmess::testing', 'zelk::vmess::codec::testing',
                               'vmess::testing', 'vmess::codec::testing')],
         qualify=[Qualify('zelk::vmess::codec', 'zelk::vmess', 'zelk::vmess::codec',
                          ['Client', 'ClientOptions', 'Conn', 'PacketConn', 'XUDPPacketConn',
                           'Server', 'ServerConn', 'User', 'NewUser', 'CommandTCP', 'CommandUDP',
                           'CommandMux', 'kPacketAddrPort', 'kPacketAddrHost',
                           'StreamPacketConn', 'PacketAddrDestination', 'PacketAddrConn',
                           'EncodePacketAddr', 'DecodePacketAddr', 'DecodeXUDPMeta'])]),
    Move('common-log',
         dirs=[('kernel/log', 'kernel/common/log')],
         targets=[('log', 'common_log')]),
    Move('tunnel-kernel-dialer',
         files=[('kernel/component/dialer/kerneldialer/kerneldialer.h', 'kernel/tunnel/kernel_dialer.h'),
                ('kernel/component/dialer/kerneldialer/kerneldialer.cpp', 'kernel/tunnel/kernel_dialer.cpp'),
                ('kernel/component/dialer/kerneldialer/kerneldialer_test.cpp',
                 'kernel/tunnel/kernel_dialer_test.cpp')],
         targets=[('component_dialer_kerneldialer', 'tunnel')]),
    Move('tls-engine',
         dirs=[('kernel/common/tls', 'kernel/component/tls/engine')],
         targets=[('common_tls', 'component_tls_engine')]),
]


def run_git(*args):
    return subprocess.run(['git', '-C', ROOT, *args], check=True, capture_output=True,
                          text=True).stdout


def tree_files():
    for directory, subdirs, files in os.walk(ROOT):
        subdirs[:] = sorted(d for d in subdirs
                            if d not in SKIP_DIRS and not d.startswith('build'))
        for name in sorted(files):
            yield os.path.relpath(os.path.join(directory, name), ROOT)


def exists(path):
    return os.path.exists(os.path.join(ROOT, path))


def declared_targets():
    names = set()
    pattern = re.compile(r'zelk_package\(\s*NAME\s+([\w-]+)')
    for path in tree_files():
        if os.path.basename(path) in CMAKE_NAMES:
            with open(os.path.join(ROOT, path), encoding='utf-8') as f:
                names.update(pattern.findall(f.read()))
    return names


# Comments, string and character literals and preprocessor lines: names there stay as written.
NOT_CODE = re.compile(r'//[^\n]*|/\*.*?\*/|R"([^(\s]*)\(.*?\)\1"|"(?:\\.|[^"\\\n])*"|'
                      r"'(?:\\.|[^'\\\n])*'|^[ \t]*#[^\n]*", re.S | re.M)


def sub_code(pattern, replacement, text):
    """re.sub over the code of a C++ text only."""
    out, last = [], 0
    for m in NOT_CODE.finditer(text):
        out.append(re.sub(pattern, replacement, text[last:m.start()]))
        out.append(m.group(0))
        last = m.end()
    out.append(re.sub(pattern, replacement, text[last:]))
    return ''.join(out)


KEYWORDS_BEFORE_A_USE = {'return', 'co_return', 'co_await', 'co_yield', 'const', 'constexpr',
                         'static', 'inline', 'case', 'new', 'throw', 'typename', 'virtual',
                         'explicit', 'friend', 'extern', 'volatile', 'mutable', 'else', 'do',
                         'using', 'and', 'or', 'not', 'public', 'protected', 'private'}


def qualify_names(q, text):
    """Names that moved from q.old to q.new: qualified where a file of q.within uses them bare,
    and renamed where they were qualified with the old namespace."""
    short_old = q.old.removeprefix('zelk::')
    short_new = q.new.removeprefix('zelk::')
    names = '(?:' + '|'.join(q.names) + ')'
    # A name written from the root (zelk::...) keeps its root: it was written so where the short
    # name would find another namespace.
    text = sub_code(r'(?<![\w:])(zelk::)?' + re.escape(short_old) + '::(' + names + r')(?!\w)',
                    lambda m: (m.group(1) or '') + short_new + '::' + m.group(2), text)
    if re.search(r'namespace ' + re.escape(q.within) + r'(?![\w])', text) and not re.search(
            r'namespace ' + re.escape(q.new) + r'(?![\w])', text):
        # Not a member, a parameter or a variable of that name (after a type word, or followed
        # by ";" or "="), nor the moved type's own declaration.
        def qualified(m):
            before = re.search(r'(\w+)\s+$', m.string[max(0, m.start() - 40):m.start()])
            if before and before.group(1) not in KEYWORDS_BEFORE_A_USE:
                return m.group(0)
            return short_new + '::' + m.group(1)

        text = sub_code(r'(?<![\w:.>~])(' + names + r')(?!\w)(?!\s*[;=](?!=))', qualified, text)
        # The target of an alias (`using Listener = StreamListener;`).
        text = sub_code(r'(?<=using )(\w+ = )(' + names + r')(?=\s*;)',
                        lambda m: m.group(1) + short_new + '::' + m.group(2), text)
    return text


class Rewriter:
    def __init__(self, moves):
        self.moves = moves
        self.targets = declared_targets()

    def map_include(self, path):
        for move in self.moves:
            for old, new in move.files:
                if path == old and not exists(old) and exists(new):
                    path = new
            for old, new in move.dirs:
                if path.startswith(old + '/'):
                    candidate = new + path[len(old):]
                    for old_file, new_file in move.files:
                        if candidate == old_file:
                            candidate = new_file
                    if not exists(path) and exists(candidate):
                        path = candidate
        return path

    def map_target(self, name):
        for move in self.moves:
            for old, new in move.targets:
                renamed = None
                if name == old:
                    renamed = new
                elif name.startswith(old + '_'):
                    renamed = new + name[len(old):]
                if renamed and name not in self.targets and renamed in self.targets:
                    name = renamed
        return name

    def rewrite_source(self, text):
        def include(match):
            return match.group(1) + self.map_include(match.group(2)) + match.group(3)

        text = re.sub(r'(#\s*include\s*["<])([^">]+)([">])', include, text)
        for move in self.moves:
            for ns in move.namespaces:
                text = re.sub(r'(?<!\w)' + re.escape(ns.old) + r'(?!\w)', ns.new, text)
                if ns.short_old and not (ns.keep_within and re.search(
                        r'namespace ' + re.escape(ns.keep_within) + r'(?![\w])', text)):
                    text = re.sub(r'(?<![\w:])' + re.escape(ns.short_old) + r'::',
                                  ns.short_new + '::', text)
            for q in move.qualify:
                text = qualify_names(q, text)
        return text

    def rewrite_cmake(self, text):
        lines = []
        for line in text.splitlines(keepends=True):
            code, hash_, comment = line.partition('#')
            code = re.sub(r'(?<![\w$.{/-])[A-Za-z][\w]*(?![\w/.-])',
                          lambda m: self.map_target(m.group(0)), code)
            lines.append(code + hash_ + comment)
        return ''.join(lines)

    def rewrite_file(self, path):
        full = os.path.join(ROOT, path)
        if not os.path.isfile(full):
            return False
        name = os.path.basename(path)
        if name in CMAKE_NAMES or name.endswith('.cmake'):
            rewrite = self.rewrite_cmake
        elif name.endswith(SOURCE_SUFFIXES):
            rewrite = self.rewrite_source
        else:
            return False
        with open(full, encoding='utf-8') as f:
            text = f.read()
        changed = rewrite(text)
        if changed == text:
            return False
        with open(full, 'w', encoding='utf-8') as f:
            f.write(changed)
        return True


def rewrite_folder_names(move, paths):
    """Folder and file names in comments and documents: only in the move's own commit, where
    every mention is of the old place."""
    pairs = list(move.files) + list(move.dirs)
    for path in paths:
        if not path.endswith(TEXT_SUFFIXES) and os.path.basename(path) not in CMAKE_NAMES:
            continue
        full = os.path.join(ROOT, path)
        with open(full, encoding='utf-8', errors='surrogateescape') as f:
            text = f.read()
        changed = text
        for old, new in pairs:
            changed = re.sub(r'(?<![\w/])' + re.escape(old) + r'(?![\w.])', new, changed)
        if changed != text:
            with open(full, 'w', encoding='utf-8', errors='surrogateescape') as f:
                f.write(changed)


def rename_declared_targets(move, paths):
    """The moved packages' own zelk_package(NAME ...) and the lines of their CMakeLists that
    name them, so that the rewrite then sees the old names gone."""
    def renamed(name):
        for old, new in move.targets:
            if name == old or name.startswith(old + '_'):
                return new + name[len(old):]
        return name

    for path in paths:
        if os.path.basename(path) not in CMAKE_NAMES or not any(
                path.startswith(new + '/') for _, new in move.dirs):
            continue
        full = os.path.join(ROOT, path)
        with open(full, encoding='utf-8') as f:
            text = f.read()
        names = re.findall(r'zelk_package\(\s*NAME\s+([\w-]+)', text)
        for name in names:
            # The package's test executable too (<name>_test), which its CMakeLists may name.
            text = re.sub(r'(?<![\w-])' + re.escape(name) + r'(_test)?(?![\w-])',
                          lambda m: renamed(name) + (m.group(1) or ''), text)
        with open(full, 'w', encoding='utf-8') as f:
            f.write(text)


def branch_files():
    base = run_git('merge-base', 'HEAD', 'main').strip()
    changed = run_git('diff', '--name-only', '--diff-filter=AMR', base).split()
    untracked = run_git('ls-files', '--others', '--exclude-standard').split()
    return sorted(set(changed) | set(untracked))


def do_move(name):
    names = [m.name for m in MOVES]
    if name not in names:
        sys.exit(f'move_package: no move named {name}')
    done = MOVES[:names.index(name) + 1]
    move = done[-1]
    for old, new in move.dirs:
        os.makedirs(os.path.dirname(os.path.join(ROOT, new)), exist_ok=True)
        run_git('mv', old, new)
    for old, new in move.files:
        os.makedirs(os.path.dirname(os.path.join(ROOT, new)), exist_ok=True)
        run_git('mv', old, new)
    paths = list(tree_files())
    rename_declared_targets(move, paths)
    for path in paths:
        if path.endswith(SOURCE_SUFFIXES) and (
                any(path.startswith(new + '/') for _, new in move.dirs) or
                any(path == new for _, new in move.files) or
                any(os.path.dirname(path) == folder for folder in move.packages)):
            full = os.path.join(ROOT, path)
            with open(full, encoding='utf-8') as f:
                text = f.read()
            changed = text
            for old, new in move.own_namespaces:
                changed = re.sub(r'(?<!\w)' + re.escape(old) + r'(?!\w)', new, changed)
            if changed != text:
                with open(full, 'w', encoding='utf-8') as f:
                    f.write(changed)
    rewriter = Rewriter(done)
    for path in paths:
        rewriter.rewrite_file(path)
    rewrite_folder_names(move, [p for p in paths
                               if p != os.path.relpath(os.path.abspath(__file__), ROOT)])


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    sub = parser.add_subparsers(dest='command', required=True)
    rewrite = sub.add_parser('rewrite', help='rewrite files for every landed move')
    rewrite.add_argument('files', nargs='*')
    move = sub.add_parser('move', help='perform one move (its own commit)')
    move.add_argument('name')
    sub.add_parser('list', help='the moves, oldest first')
    args = parser.parse_args()
    if args.command == 'list':
        for m in MOVES:
            print(m.name + ': ' + ', '.join(f'{o} -> {n}' for o, n in m.dirs + m.files))
        return 0
    if args.command == 'move':
        do_move(args.name)
        return 0
    files = args.files or branch_files()
    rewriter = Rewriter(MOVES)
    for path in files:
        rel = os.path.relpath(os.path.abspath(path), ROOT)
        if rewriter.rewrite_file(rel):
            print('rewrote', rel)
    return 0


if __name__ == '__main__':
    sys.exit(main())
