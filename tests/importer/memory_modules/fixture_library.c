/* A shared library (soname libvivireve_fixture.so) that exists only inside
   the test blob: the extension modules beside it need it. */
int vivireve_fixture_answer(void) { return 42; }
