// A tiny HTTP server that stands in for the real application in the demo
// installation. It shows what a server started by the launcher receives:
// its configuration file through the system property "config", the node
// properties as system properties, and in daemon mode the server log
// through "log.output-file".
//
// GET / answers with the process id and the node environment. The JVM's
// default SIGTERM handling ends it, which is what `launcher stop` sends.

import com.sun.net.httpserver.HttpExchange;
import com.sun.net.httpserver.HttpServer;
import java.io.FileInputStream;
import java.io.FileWriter;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.io.PrintWriter;
import java.net.BindException;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.charset.StandardCharsets;
import java.time.Instant;
import java.util.Properties;

public final class DemoServer {
  private static final String PORT_KEY = "http-server.http.port";
  // The address to listen on; loopback unless the configuration names
  // another (a container image listens on all of its own interfaces, so that
  // the engine can forward a published port to it).
  private static final String HOST_KEY = "http-server.http.host";

  private DemoServer() {}

  public static void main(String[] args) throws Exception {
    String configPath = System.getProperty("config");
    if (configPath == null || configPath.isEmpty()) {
      fail("the system property 'config' is not set; start me through the launcher");
    }
    Properties config = new Properties();
    try (InputStream in = new FileInputStream(configPath)) {
      config.load(in);
    } catch (IOException e) {
      fail("cannot read " + configPath + ": " + e.getMessage());
    }
    String portText = config.getProperty(PORT_KEY, "").trim();
    int port = 0;
    try {
      port = Integer.parseInt(portText);
    } catch (NumberFormatException e) {
      fail(configPath + ": " + PORT_KEY + " must be a port number, not '" + portText + "'");
    }

    // Simulates a slow start-up; the demo's tests use it to exercise the
    // clean-up of a server that never answers.
    long delayMillis = Long.getLong("demo.startup-delay-ms", 0L);
    if (delayMillis > 0) {
      log("delaying start-up by " + delayMillis + " ms");
      Thread.sleep(delayMillis);
    }

    long pid = ProcessHandle.current().pid();
    String environment = System.getProperty("node.environment", "(unset)");
    String host = config.getProperty(HOST_KEY, "").trim();
    InetAddress bindAddress = InetAddress.getLoopbackAddress();
    if (!host.isEmpty()) {
      try {
        bindAddress = InetAddress.getByName(host);
      } catch (IOException e) {
        fail(configPath + ": " + HOST_KEY + " must be an address, not '" + host + "'");
      }
    }
    String listening = (host.isEmpty() ? "127.0.0.1" : host) + ":" + port;
    HttpServer server = null;
    try {
      server = HttpServer.create(new InetSocketAddress(bindAddress, port), 16);
    } catch (BindException e) {
      fail("cannot listen on " + listening + ": " + e.getMessage());
    }
    server.createContext("/", exchange -> answer(exchange, pid, environment));
    server.start();

    HttpServer running = server;
    Runtime.getRuntime().addShutdownHook(new Thread(() -> {
      log("stopping (pid " + pid + ")");
      running.stop(0);
    }));
    log("DemoServer started: pid " + pid + ", environment " + environment
        + ", listening on http://" + listening + "/");
    watchStandardInput();
    log("working directory " + System.getProperty("user.dir")
        + ", config " + configPath
        + ", log.levels-file " + System.getProperty("log.levels-file", "(unset)"));
  }

  // Reports what standard input holds. The launcher gives the server
  // /dev/null there, so this logs end of file at once; a server that
  // inherited a terminal or a pipe would wait here instead, harmlessly, on a
  // daemon thread.
  private static void watchStandardInput() {
    Thread watcher = new Thread(() -> {
      try {
        int first = System.in.read();
        log(first < 0 ? "standard input: end of file" : "standard input: data");
      } catch (IOException e) {
        log("standard input: " + e.getMessage());
      }
    }, "stdin-watcher");
    watcher.setDaemon(true);
    watcher.start();
  }

  private static void answer(HttpExchange exchange, long pid, String environment)
      throws IOException {
    try (exchange) {
      if (!"GET".equals(exchange.getRequestMethod())) {
        exchange.sendResponseHeaders(405, -1);
        return;
      }
      if (!"/".equals(exchange.getRequestURI().getPath())) {
        exchange.sendResponseHeaders(404, -1);
        return;
      }
      byte[] body = ("Hello from DemoServer, pid " + pid + ", environment " + environment + "\n")
          .getBytes(StandardCharsets.UTF_8);
      exchange.getResponseHeaders().set("Content-Type", "text/plain; charset=utf-8");
      exchange.sendResponseHeaders(200, body.length);
      try (OutputStream out = exchange.getResponseBody()) {
        out.write(body);
      }
      // The whole request target, query included, so that a client can
      // mark a point in the log (GET /?mark=...).
      log("GET " + exchange.getRequestURI() + " from "
          + exchange.getRemoteAddress().getAddress().getHostAddress());
    }
  }

  // Writes one line to the console, which in daemon mode is the launcher
  // log, and to the server log when the launcher names one (daemon mode).
  private static synchronized void log(String message) {
    String line = Instant.now() + " " + message;
    System.out.println(line);
    System.out.flush();
    String serverLog = System.getProperty("log.output-file");
    if (serverLog != null && !serverLog.isEmpty()) {
      try (PrintWriter out = new PrintWriter(new FileWriter(serverLog, StandardCharsets.UTF_8, true))) {
        out.println(line);
      } catch (IOException e) {
        System.err.println("cannot append to " + serverLog + ": " + e.getMessage());
      }
    }
  }

  private static void fail(String message) {
    System.err.println("DemoServer: " + message);
    System.exit(1);
  }
}
