"""doc/servers.md's Tomcat 10 recipe, run as written with Debian's tomcat10
(see server_recipes.py): an HTTP request to the ROOT application."""

import unittest

import e2e_support as e2e
import server_recipes as recipes


class TomcatTest(recipes.RecipeTest):
    title = "Tomcat 10"
    package = "tomcat10"
    needs = ("/usr/share/tomcat10/bin/bootstrap.jar", "/usr/share/tomcat10/etc/web.xml")
    ports = (8380,)

    def answer(self):
        return e2e.try_http_get(self.port)

    def assert_answer(self, answer):
        self.assertEqual(answer, (200, "Hello from Tomcat\n"))


if __name__ == "__main__":
    unittest.main()
