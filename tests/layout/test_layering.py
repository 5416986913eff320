"""The subsystem folders of src/ include each other one way only, and our
libraries link each other one way only: a new cycle fails here."""

import os
import shutil
import tempfile
import unittest

import layering

SOURCE = os.environ.get("PYRELLE_SOURCE_DIR", os.path.join(os.path.dirname(__file__), "..", ".."))
LINKS = os.environ.get("PYRELLE_LINK_GRAPH")


class RealTree(unittest.TestCase):
    def test_no_include_cycle_between_subsystem_folders(self):
        graph = layering.include_graph(os.path.join(SOURCE, "src"))
        self.assertIn("base", graph)
        self.assertIn("protocol", graph["daemon"])  # the graph is really read
        found = layering.cycles(graph)
        self.assertEqual([], [layering.describe(c, graph) for c in found])

    def test_base_includes_no_other_folder(self):
        graph = layering.include_graph(os.path.join(SOURCE, "src"))
        self.assertEqual({}, graph["base"])

    def test_only_the_process_reaches_into_the_connection_object(self):
        # Other threads see a connection through what it publishes (the
        # writer status table's holder record), never through its object.
        src = os.path.join(SOURCE, "src")
        graph = layering.include_graph(src)
        self.assertEqual(["daemon"], sorted(f for f in graph if "protocol" in graph[f]))
        named = layering.files_naming(src, r"\bclass Server;|\bServer\s*[*&]", exclude=("protocol", "daemon"))
        self.assertEqual([], named)

    @unittest.skipUnless(LINKS, "the build writes the link graph (PYRELLE_LINK_GRAPH)")
    def test_no_link_cycle_between_libraries(self):
        graph = layering.link_graph(LINKS)
        self.assertIn("pyrelle_base", graph)
        self.assertIn("pyrelle_protocol", graph["pyrelle_daemon"])
        self.assertEqual([], layering.cycles(graph))


class Checker(unittest.TestCase):
    """The checker itself finds what it must."""

    def make_tree(self, files):
        top = tempfile.mkdtemp(prefix="pyrelle-layering-")
        self.addCleanup(shutil.rmtree, top)
        for path, text in files.items():
            full = os.path.join(top, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w") as f:
                f.write(text)
        return top

    def test_cycles_through_several_folders_are_found_and_named(self):
        top = self.make_tree({
            "a/A.h": '#include "b/B.h"\n',
            "b/B.cpp": '#include "b/B.h"\n  #  include "c/C.h"\n',
            "c/C.cpp": '#include "a/A.h"\n#include <a/system.h>\n',
            "d/D.h": '#include "a/A.h"\n',
        })
        graph = layering.include_graph(top)
        found = layering.cycles(graph)
        self.assertEqual([["a", "b", "c", "a"]], found)
        self.assertEqual("a -> b (a/A.h); b -> c (b/B.cpp); c -> a (c/C.cpp)", layering.describe(found[0], graph))

    def test_a_tree_without_cycle_passes(self):
        top = self.make_tree({"a/A.h": '#include "b/B.h"\n', "b/B.h": '#include "c/C.h"\n', "c/C.h": "\n"})
        self.assertEqual([], layering.cycles(layering.include_graph(top)))

    def test_link_cycles_are_found_among_our_libraries_only(self):
        top = self.make_tree({"links.txt": "lib_a:lib_b;Threads::Threads\nlib_b:lib_a\nlib_c:lib_a;crypt\n"})
        graph = layering.link_graph(os.path.join(top, "links.txt"))
        self.assertEqual({"lib_a": ["lib_b"], "lib_b": ["lib_a"], "lib_c": ["lib_a"]}, graph)
        self.assertEqual([["lib_a", "lib_b", "lib_a"]], layering.cycles(graph))


if __name__ == "__main__":
    unittest.main()
