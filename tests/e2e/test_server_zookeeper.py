"""doc/servers.md's ZooKeeper recipe, run as written with Debian's
libzookeeper-java (see server_recipes.py): the four-letter word ruok, and
the snapshot directory in the data directory's var/zookeeper."""

import os
import socket
import unittest

import server_recipes as recipes


def four_letter_word(port, word):
    """ZooKeeper's answer to a four-letter command, or None while it does
    not answer."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(word.encode("ascii"))
            answer = b""
            while True:
                chunk = s.recv(64)
                if not chunk:
                    return answer.decode("ascii", "replace")
                answer += chunk
    except OSError:
        return None


class ZooKeeperTest(recipes.RecipeTest):
    title = "ZooKeeper"
    package = "libzookeeper-java"
    # Its manifest names the rest in /usr/share/java.
    needs = (os.path.join(recipes.SHARE_JAVA, "zookeeper.jar"),
             os.path.join(recipes.SHARE_JAVA, "slf4j-simple.jar"))
    ports = (2281,)

    def answer(self):
        return four_letter_word(self.port, "ruok")

    def assert_answer(self, answer):
        self.assertEqual(answer, "imok")
        self.assertTrue(os.path.isdir(os.path.join(self.data, "var", "zookeeper", "version-2")))


if __name__ == "__main__":
    unittest.main()
