import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.file.Files;
import java.nio.file.Path;

/**
 * The Java application of the benchmark installation. Without the system
 * property bench.ready it returns at once (the `run` rows); with it, it
 * listens on a port of the loopback interface, then writes that file with
 * the port, which tells the benchmark that the server is up, and waits
 * until a signal ends the JVM (the `start` and `stop` rows).
 */
public final class BenchMain {
  public static void main(String[] args) throws Exception {
    String ready = System.getProperty("bench.ready");
    if (ready == null) {
      return;
    }
    try (ServerSocket socket = new ServerSocket(0, 50, InetAddress.getLoopbackAddress())) {
      Path file = Path.of(ready);
      Path partial = Path.of(ready + ".partial");
      Files.writeString(partial, socket.getLocalPort() + "\n");
      Files.move(partial, file);
      Thread.sleep(Long.MAX_VALUE);
    }
  }
}
