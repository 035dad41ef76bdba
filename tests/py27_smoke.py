# -*- coding: utf-8 -*-
"""Smoke test of elcomp26 built for Python 2.7 from the unchanged source.

Run by Python 2.7 itself (stdlib unittest only), with the freshly built module
on PYTHONPATH; `./dev test` builds it and runs this file.
"""
import sys
import unittest

import elcomp26

STANDARD_ATTRIBUTES = set(["__doc__", "__file__", "__name__", "__package__",
                           "__loader__", "__spec__", "__builtins__"])


def twelve(c=(0, 0), h=(0, 0), o=(0, 0), n=(0, 0)):
    return list(c) + list(h) + list(o) + list(n) + [0, 0] * 8


def seven(c=(0, 0), h=(0, 0), o=(0, 0), n=(0, 0)):
    return list(c) + list(h) + list(o) + list(n) + [0, 0] * 3


class ModuleShape(unittest.TestCase):
    def test_namespace_holds_only_the_two_functions(self):
        names = set(dir(elcomp26)) - STANDARD_ATTRIBUTES
        self.assertEqual(names, set(["totalelcomp", "elcompSevenRules"]))

    def test_module_has_no_docstring(self):
        self.assertTrue(elcomp26.__doc__ is None)

    def test_docstrings(self):
        self.assertEqual(elcomp26.totalelcomp.__doc__, "Calculate chemical sum forms.")
        self.assertEqual(elcomp26.elcompSevenRules.__doc__,
                         "Calculate chemical sum composition filtered due to the seven rules")

    def test_results_are_lists_of_plain_ints(self):
        rows = elcomp26.totalelcomp(*(twelve((0, 10), (0, 20), (0, 10)) + [180.0634, 0.001, 0, 10, 0]))
        self.assertTrue(type(rows) is list and type(rows[0]) is list)
        self.assertTrue(all(type(v) is int for v in rows[0]))


class Searches(unittest.TestCase):
    CHO = twelve((0, 10), (0, 20), (0, 10))

    def test_totalelcomp_examples(self):
        cases = [
            ("glucose, neutral", 180.0634, 0, [[6, 12, 6] + [0] * 9]),
            ("glucose + H, charge 1", 181.0707, 1, [[6, 13, 6] + [0] * 9]),
            ("parity rejects C6H12O6 at charge 1", 180.0628, 1, []),
            ("glucose - H, charge -1", 179.0561, -1, [[6, 11, 6] + [0] * 9]),
        ]
        for label, mass, charge, expected in cases:
            got = elcomp26.totalelcomp(*(self.CHO + [mass, 0.001, 0, 10, charge]))
            self.assertEqual(got, expected, label)

    def test_seven_rules_examples(self):
        benzene = seven((0, 10), (0, 20), (0, 5), (0, 2))
        glucose = seven((0, 10), (0, 20), (0, 6), (0, 2))
        self.assertEqual(elcomp26.elcompSevenRules(*(benzene + [78.04695, 0.001, 0, 10, 0])),
                         [[6, 6, 0, 0, 0, 0, 0]])
        self.assertEqual(elcomp26.elcompSevenRules(*(benzene + [78.04695, 0.001, 0, 4, 0])), [])
        self.assertEqual(elcomp26.elcompSevenRules(*(glucose + [180.06339, 0.001, 0, 10, 0])),
                         [[6, 12, 6, 0, 0, 0, 0]])

    def test_arguments_that_do_not_parse(self):
        args29 = self.CHO + [180.0634, 0.001, 0, 10, 0]
        args19 = seven((0, 10), (0, 20), (0, 6)) + [180.06339, 0.001, 0, 10, 0]
        cases = [
            ("28 arguments", elcomp26.totalelcomp, args29[:-1], TypeError),
            ("30 arguments", elcomp26.totalelcomp, args29 + [0], TypeError),
            ("packed into one tuple", elcomp26.totalelcomp, [tuple(args29)], TypeError),
            ("18 arguments", elcomp26.elcompSevenRules, args19[:-1], TypeError),
            ("20 arguments", elcomp26.elcompSevenRules, args19 + [0], TypeError),
            ("string in an int field", elcomp26.totalelcomp, ["0"] + args29[1:], TypeError),
            ("int outside 32 bits", elcomp26.elcompSevenRules, [2 ** 31] + args19[1:], OverflowError),
        ]
        for label, function, args, error in cases:
            try:
                function(*args)
            except error:
                pass
            else:
                self.fail("%s: %s not raised" % (label, error.__name__))

    def test_keyword_arguments_are_refused(self):
        self.assertRaises(TypeError, lambda: elcomp26.totalelcomp(*(self.CHO + [180.0634, 0.001, 0, 10]), charge=0))


if __name__ == "__main__":
    sys.stdout.write("Python %s\n" % sys.version.split()[0])
    unittest.main(verbosity=1)
