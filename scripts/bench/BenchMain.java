import java.nio.file.Files;
import java.nio.file.Path;

/**
 * The Java application of the benchmark installation. Without the system
 * property bench.ready it returns at once (the `run` rows); with it, it
 * writes that file, which tells the benchmark that the server is up, and
 * sleeps until a signal ends the JVM (the `start` and `stop` rows).
 */
public final class BenchMain {
  public static void main(String[] args) throws Exception {
    String ready = System.getProperty("bench.ready");
    if (ready == null) {
      return;
    }
    Path file = Path.of(ready);
    Path partial = Path.of(ready + ".partial");
    Files.writeString(partial, ProcessHandle.current().pid() + "\n");
    Files.move(partial, file);
    Thread.sleep(Long.MAX_VALUE);
  }
}
