"""The class frame seen from Python, through the test-only classes."""
import gc
import unittest
import weakref

import _vivireve_binding_testing as t

Probe = t.Probe
InternalFailure = t.failure_type()


class ArgumentMessages(unittest.TestCase):
    def test_call_conventions(self):
        p = Probe("p")
        cases = [
            # method with positional and keyword arguments (F)
            (lambda: p.find_spec(),
             "Probe.find_spec() missing 2 required positional arguments: 'fullname' and 'path'"),
            (lambda: p.find_spec(1, 2, 3, 4),
             "Probe.find_spec() takes from 2 to 3 positional arguments but 4 were given"),
            (lambda: p.get_code("a", "b"),
             "Probe.get_code() takes 1 positional arguments but 2 were given"),
            (lambda: p.contents(1), "Probe.contents() takes 0 positional arguments but 1 was given"),
            (lambda: p.get_code(name="x"), "Probe.get_code() got an unexpected keyword argument 'name'"),
            # a keyword names a parameter by its whole text
            (lambda: p.get_code(full="x"), "Probe.get_code() got an unexpected keyword argument 'full'"),
            (lambda: p.get_code(fullnames="x"),
             "Probe.get_code() got an unexpected keyword argument 'fullnames'"),
            (lambda: p.get_code(**{"fullname\0": "x"}),
             "Probe.get_code() got an unexpected keyword argument 'fullname\0'"),
            (lambda: p.get_code(fullnamé="x"),
             "Probe.get_code() got an unexpected keyword argument 'fullnamé'"),
            (lambda: p.find_spec("a", None, fullname="b"),
             "Probe.find_spec() got multiple values for argument 'fullname'"),
            (lambda: p.get_code(), "Probe.get_code() missing 1 required positional argument: 'fullname'"),
            (lambda: p.triple(),
             "Probe.triple() missing 3 required positional arguments: 'a', 'b', and 'c'"),
            (lambda: p.triple("a"),
             "Probe.triple() missing 2 required positional arguments: 'b' and 'c'"),
            # class method with an argument array (C)
            (lambda: Probe.from_name(), "Probe.from_name() missing 1 required positional argument: 'name'"),
            (lambda: Probe.from_name("a", "b"),
             "Probe.from_name() takes 1 positional arguments but 2 were given"),
            (lambda: Probe.from_name(nm="a"), "Probe.from_name() got an unexpected keyword argument 'nm'"),
            (lambda: Probe.from_name("a", name="b"),
             "Probe.from_name() got multiple values for argument 'name'"),
            # class method taking keywords only (K)
            (lambda: Probe.discover(1), "Probe.discover() takes 0 positional arguments but 1 was given"),
            # constructor and module function
            (lambda: Probe(), "Probe.__new__() missing 1 required positional argument: 'label'"),
            (lambda: Probe("a", None, 3),
             "Probe.__new__() takes from 1 to 2 positional arguments but 3 were given"),
            (lambda: t.new_probe(lbl="x"), "new_probe() got an unexpected keyword argument 'lbl'"),
            (lambda: t.new_probe("x", label="y"), "new_probe() got multiple values for argument 'label'"),
            (lambda: Probe("a", label="b"), "Probe.__new__() got multiple values for argument 'label'"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)

    def test_arguments_fill_by_position_and_keyword(self):
        p = Probe("p")
        self.assertEqual(p.find_spec("a", path=1), ("a", 1, None))
        self.assertEqual(p.find_spec(path=1, fullname="a", target=2), ("a", 1, 2))
        self.assertEqual(p.triple("a", c="c", b="b"), "abc")

        class Keyword(str):
            pass

        self.assertEqual(p.find_spec("a", **{Keyword("path"): 1}), ("a", 1, None))
        self.assertEqual(Probe.discover(a=1, b=2), {"a": 1, "b": 2})
        self.assertEqual(Probe.from_name(name="n"), "n")
        self.assertIsNone(p.invalidate_caches())
        with self.assertRaises(TypeError):
            p.invalidate_caches(1)

    def test_conversion_errors_are_prefixed_with_the_argument(self):
        p = Probe("p")
        cases = [
            (lambda: p.get_code(1), "argument 'fullname': 'int' object cannot be converted to 'PyString'"),
            (lambda: p.takes_flag(1), "argument 'flag': 'int' object cannot be converted to 'PyBool'"),
            (lambda: p.takes_flag(None), "argument 'flag': 'NoneType' object cannot be converted to 'PyBool'"),
            (lambda: p.takes_module(None),
             "argument 'module': 'NoneType' object cannot be converted to 'PyModule'"),
            (lambda: p.takes_names(5), "argument 'names': 'int' object cannot be converted to 'Sequence'"),
            (lambda: p.takes_names(["a", 1]),
             "argument 'names': 'int' object cannot be converted to 'PyString'"),
            (lambda: p.takes_probe(1), "argument 'other': 'int' object cannot be converted to 'Probe'"),
            (lambda: Probe("a", "b"), "argument 'share_with': 'str' object cannot be converted to 'Probe'"),
        ]
        for call, message in cases:
            with self.subTest(message=message):
                with self.assertRaises(TypeError) as caught:
                    call()
                self.assertEqual(str(caught.exception), message)
                self.assertIsNone(caught.exception.__cause__)

    def test_rewrapped_error_keeps_the_first_errors_cause(self):
        class Names:
            def __len__(self):
                return 1

            def __getitem__(self, index):
                return "x"

            def __iter__(self):
                raise TypeError("no iteration") from KeyError("k")

        with self.assertRaises(TypeError) as caught:
            Probe("p").takes_names(Names())
        self.assertEqual(str(caught.exception), "argument 'names': no iteration")
        self.assertIsInstance(caught.exception.__cause__, KeyError)

    def test_other_conversion_errors_pass_unchanged(self):
        p = Probe("p")
        with self.assertRaises(ValueError) as caught:
            p.takes_names("abc")
        self.assertNotIn("argument", str(caught.exception))
        with self.assertRaises(UnicodeEncodeError):
            p.get_code("\ud800")

    def test_argument_conversions_accept(self):
        import sys
        p = Probe("p")
        self.assertIs(p.takes_flag(True), False)
        self.assertEqual(p.takes_module(sys), "sys")
        self.assertEqual(p.takes_names(("a", "b")), ["a", "b"])
        self.assertEqual(p.takes_names([]), [])
        self.assertEqual(p.takes_probe(Probe("q")), "q")


class ClassShape(unittest.TestCase):
    def test_type_names_and_docs(self):
        self.assertEqual(Probe.__module__, "vivireve_deredizi")
        self.assertEqual(Probe.__name__, "Probe")
        self.assertEqual(Probe.__doc__, "A test probe.")
        self.assertEqual(t.Sealed.__doc__, "")
        self.assertIs(Probe.__base__, object)

    def test_refusals(self):
        with self.assertRaises(TypeError) as caught:
            t.Sealed()
        self.assertEqual(str(caught.exception), "No constructor defined")
        for cls in (Probe, t.Sealed, t.Blank):
            with self.subTest(cls=cls.__name__):
                with self.assertRaisesRegex(TypeError, "not an acceptable base type"):
                    type("Sub", (cls,), {})
        p = Probe("p")
        with self.assertRaises(TypeError):
            weakref.ref(p)
        with self.assertRaises(AttributeError):
            p.undefined = 1
        self.assertFalse(hasattr(p, "__dict__"))

    def test_classes_cannot_be_reshaped(self):
        # A replaced __new__ could hand the methods an object without its
        # native value; every class, the test-only ones and the module's, is
        # closed to changes.
        import vivireve_deredizi
        module_classes = [value for value in vars(vivireve_deredizi).values()
                          if isinstance(value, type) and value.__module__ == "vivireve_deredizi"]
        self.assertIn(vivireve_deredizi.RavevavoFinder, module_classes)
        changes = [
            ("replace __new__", lambda cls: setattr(cls, "__new__",
                                                    lambda c, *a: object.__new__(c))),
            ("delete __new__", lambda cls: delattr(cls, "__new__")),
            ("add an attribute", lambda cls: setattr(cls, "extra", 1)),
            ("replace __repr__", lambda cls: setattr(cls, "__repr__", lambda self: "x")),
            ("delete __doc__", lambda cls: delattr(cls, "__doc__")),
        ]
        for cls in [Probe, t.Sealed, t.Blank, *module_classes]:
            for what, change in changes:
                with self.subTest(cls=cls.__name__, change=what):
                    with self.assertRaises(TypeError):
                        change(cls)
        with self.assertRaises(TypeError):
            object.__new__(Probe)
        self.assertEqual(Probe("p").label, "p")

    def test_constructor_without_parameters_ignores_arguments(self):
        self.assertIsInstance(t.Blank(1, x=2), t.Blank)

    def test_attributes(self):
        p = Probe("p")
        p.label = "q"
        self.assertEqual(p.label, "q")
        self.assertEqual(repr(p), "<Probe q>")
        with self.assertRaises(AttributeError) as caught:
            del p.label
        self.assertEqual(str(caught.exception), "can't delete attribute")
        with self.assertRaises(AttributeError):
            p.shares = 3
        with self.assertRaises(TypeError):
            p.label = 1

    def test_foreign_receiver(self):
        with self.assertRaises(TypeError):
            Probe.get_code(object(), "x")
        with self.assertRaises(TypeError):
            Probe.label.__get__(object())

    def test_natively_created_object(self):
        p = t.new_probe("n")
        self.assertIs(type(p), Probe)
        self.assertEqual(p.label, "n")


class InternalFailures(unittest.TestCase):
    def test_failure_escapes_except_exception(self):
        self.assertIs(InternalFailure.__base__, BaseException)
        caught = None
        try:
            try:
                Probe("p").fail("broken invariant")
            except Exception:  # must not catch it
                self.fail("an internal failure was caught as an Exception")
        except BaseException as failure:
            caught = failure
        self.assertIsInstance(caught, InternalFailure)
        self.assertEqual(caught.args, ("broken invariant",))

    def test_failure_without_text_gets_a_generic_one(self):
        with self.assertRaises(InternalFailure) as caught:
            Probe("p").fail()
        self.assertTrue(caught.exception.args[0])

    def test_failure_through_python_code_is_raised_again(self):
        p = Probe("p")
        with self.assertRaises(InternalFailure) as caught:
            p.call(lambda: p.fail("inner"))
        self.assertEqual(caught.exception.args, ("inner",))

    def test_ordinary_errors_through_python_code_pass(self):
        def raiser():
            raise KeyError("k")

        with self.assertRaises(KeyError):
            Probe("p").call(raiser)


class GarbageCollection(unittest.TestCase):
    def test_many_objects_sharing_one_state(self):
        marker_gone = []

        class Marker:
            def __del__(self):
                marker_gone.append(True)

        first = Probe("first")
        probes = [first] + [Probe(str(i), first) for i in range(500)]
        self.assertEqual(first.shares, 501)
        payload = [Marker(), probes]  # a cycle through the shared state
        first.hold(payload)
        del payload
        for _ in range(3):
            gc.collect()
        # The state is reachable through every probe: nothing it holds may go.
        self.assertEqual(marker_gone, [])
        self.assertEqual([p.label for p in probes[:2]], ["first", "0"])
        del probes, first
        gc.collect()

    def test_sole_holder_cycle_is_collected(self):
        gone = []

        class Marker:
            def __del__(self):
                gone.append(True)

        p = Probe("alone")
        p.hold([p, Marker()])
        del p
        gc.collect()
        self.assertEqual(gone, [True])

    def test_error_raised_while_releasing_is_reported_not_left_pending(self):
        import sys
        reported = []

        def fail():
            raise KeyError("from release")

        old_hook = sys.unraisablehook
        sys.unraisablehook = reported.append
        try:
            p = Probe("p")
            p.call_on_release(fail)
            del p
            after = [1].copy()  # a later, unrelated call must not see the error
        finally:
            sys.unraisablehook = old_hook
        self.assertEqual(after, [1])
        self.assertEqual(len(reported), 1)
        self.assertIsInstance(reported[0].exc_value, KeyError)
        # The probe is being freed: the hook must not get (and keep) it.
        self.assertNotIsInstance(reported[0].object, Probe)

    def test_exception_pending_during_deallocation_survives(self):
        p = Probe("temporary")
        p.call_on_release(lambda: None)
        try:
            try:
                raise KeyError("kept")
            finally:
                del p  # released while KeyError is being raised
        except KeyError as error:
            self.assertEqual(error.args, ("kept",))


if __name__ == "__main__":
    unittest.main()
