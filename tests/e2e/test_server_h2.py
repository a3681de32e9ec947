"""doc/servers.md's H2 recipe, run as written with Debian's libh2-java (see
server_recipes.py): a client over H2's TCP protocol adds a row each time,
and the rows outlive the restart in the data directory's var/h2."""

import os
import re
import unittest

import e2e_support as e2e
import server_recipes as recipes

H2_JAR = os.path.join(recipes.SHARE_JAVA, "h2.jar")


class H2Test(recipes.RecipeTest):
    title = "H2"
    package = "libh2-java"
    needs = (H2_JAR,)
    ports = (9192,)

    def setUp(self):
        super().setUp()
        self.rows = 0

    def answer(self):
        r = e2e.run([e2e.java_tool("java"), "-cp", H2_JAR, "org.h2.tools.Shell",
                     "-url", "jdbc:h2:tcp://127.0.0.1:%d/./app" % self.port,
                     "-user", "sa", "-password", "",
                     "-sql", "CREATE TABLE IF NOT EXISTS visit(n INT); INSERT INTO visit VALUES (1); "
                             "SELECT COUNT(*) FROM visit"], timeout=recipes.COMMAND_TIMEOUT)
        m = re.search(r"^COUNT\(\*\)\n(\d+)\n", r.stdout, re.M)
        return r.returncode == 0 and m and int(m[1])

    def assert_answer(self, answer):
        self.rows += 1
        self.assertEqual(answer, self.rows)

    def after_stop(self):
        self.assertTrue(os.path.isfile(os.path.join(self.data, "var", "h2", "app.mv.db")))


if __name__ == "__main__":
    unittest.main()
