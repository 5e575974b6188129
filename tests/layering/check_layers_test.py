#!/usr/bin/env python3
"""The layering check on small trees: what it accepts and what it refuses."""
import os
import shutil
import tempfile
import unittest

import check_layers

FLOORS = """Some text.

```floors
top/high          # the top floor
top/mid top/side
top/low
```
"""


class LayeringCheck(unittest.TestCase):
    def tree(self, files, known=''):
        root = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, root)
        for path, text in files.items():
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, 'w', encoding='utf-8') as out:
                out.write(text)
        with open(os.path.join(root, 'doc.md'), 'w', encoding='utf-8') as out:
            out.write(FLOORS)
        with open(os.path.join(root, 'known.txt'), 'w', encoding='utf-8') as out:
            out.write(known)
        return check_layers.check(root, os.path.join(root, 'doc.md'),
                                  os.path.join(root, 'known.txt'))

    def test_includes_down_and_inside_a_group_pass(self):
        problems = self.tree({
            'top/high/a.cpp': '#include "top/mid/b.h"\n#include "top/low/c.h"\n',
            'top/mid/b.h': '#include "top/mid/inner/d.h"\n#include <vector>\n',
            'top/mid/inner/d.h': '#include "top/low/c.h"\n',
            'top/low/c.h': '#include "other/outside.h"\n',
        })
        self.assertEqual(problems, [])

    def test_upward_and_same_floor_includes_fail(self):
        problems = self.tree({
            'top/low/c.cpp': '// one\n#include "top/high/a.h"\n',
            'top/mid/b.h': '#  include "top/side/s.h"\n',
        })
        self.assertEqual(len(problems), 2)
        self.assertIn('top/low/c.cpp:2: top/low includes top/high/a.h', problems[0])
        self.assertIn('a higher floor', problems[0])
        self.assertIn('top/mid/b.h:1: top/mid includes top/side/s.h', problems[1])
        self.assertIn('its own floor', problems[1])

    def test_a_file_in_no_group_fails(self):
        problems = self.tree({'top/lost/x.h': ''})
        self.assertEqual(len(problems), 1)
        self.assertIn('top/lost/x.h: stands on no floor', problems[0])

    def test_known_arrows_pass_and_stale_ones_fail(self):
        files = {'top/low/c.cpp': '#include "top/high/a.h"\n'}
        self.assertEqual(self.tree(files, '# why\ntop/low -> top/high/a.h\n'), [])
        problems = self.tree(files, 'top/low -> top/high/a.h\ntop/low -> top/mid\n')
        self.assertEqual(len(problems), 1)
        self.assertIn('known.txt:2: top/low -> top/mid is gone', problems[0])

    def test_a_known_arrow_covers_only_what_it_names(self):
        files = {'top/low/c.cpp': '#include "top/high/a.h"\n#include "top/high/b.h"\n'}
        problems = self.tree(files, 'top/low -> top/high/a.h\n')
        self.assertEqual(len(problems), 1)
        self.assertIn('top/high/b.h', problems[0])


if __name__ == '__main__':
    unittest.main()
