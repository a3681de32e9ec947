"""doc/servers.md's Jetty 9 recipe, run as written with Debian's jetty9 (see
server_recipes.py): an HTTP request to the root application."""

import unittest

import e2e_support as e2e
import server_recipes as recipes


class JettyTest(recipes.RecipeTest):
    title = "Jetty 9"
    package = "jetty9"
    needs = ("/usr/share/jetty9/start.jar",)
    ports = (8280,)

    def answer(self):
        return e2e.try_http_get(self.port)

    def assert_answer(self, answer):
        self.assertEqual(answer, (200, "Hello from Jetty\n"))


if __name__ == "__main__":
    unittest.main()
