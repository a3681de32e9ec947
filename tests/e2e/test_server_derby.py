"""doc/servers.md's Derby recipe, run as written with Debian's libderby-java
(see server_recipes.py): NetworkServerControl's ping, and derby.log in the
data directory's var/derby."""

import os
import unittest

import e2e_support as e2e
import server_recipes as recipes

DERBYNET_JAR = os.path.join(recipes.SHARE_JAVA, "derbynet.jar")


class DerbyTest(recipes.RecipeTest):
    title = "Derby"
    package = "libderby-java"
    # derbynet.jar's manifest names derby.jar beside it.
    needs = (DERBYNET_JAR, os.path.join(recipes.SHARE_JAVA, "derby.jar"))
    ports = (1627,)

    def answer(self):
        r = e2e.run([e2e.java_tool("java"), "-cp", DERBYNET_JAR,
                     "org.apache.derby.drda.NetworkServerControl",
                     "ping", "-h", "127.0.0.1", "-p", str(self.port)],
                    timeout=recipes.COMMAND_TIMEOUT)
        return r.returncode == 0 and r.stdout

    def assert_answer(self, answer):
        self.assertIn("Connection obtained for host: 127.0.0.1, port number %d" % self.port, answer)
        # It keeps its log where the recipe says, not in Java's working
        # directory.
        self.assertTrue(os.path.isfile(os.path.join(self.data, "var", "derby", "derby.log")))
        self.assertFalse(os.path.exists(os.path.join(self.data, "derby.log")))


if __name__ == "__main__":
    unittest.main()
