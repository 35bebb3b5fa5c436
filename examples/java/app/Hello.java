// A small program packed with a trimmed Java runtime: greets, lists its
// arguments, and exits with the status asked for by --exit N.
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

public final class Hello {
  public static void main(String[] args) throws IOException {
    // Its own files come from its jar, found from the class, never from the
    // current directory.
    try (InputStream greeting = Hello.class.getResourceAsStream("/data/greeting.txt")) {
      System.out.println(new String(greeting.readAllBytes(), StandardCharsets.UTF_8).trim());
    }
    System.out.println("java " + Runtime.version() + " from " + System.getProperty("java.home"));
    List<String> shown = new ArrayList<>();
    for (String arg : args) shown.add("[" + arg + "]");
    System.out.println("arguments: " + String.join(" ", shown));
    int status = 0;
    for (int i = 0; i + 1 < args.length; ++i) {
      if (args[i].equals("--exit")) status = Integer.parseInt(args[i + 1]);
    }
    System.exit(status);
  }
}
