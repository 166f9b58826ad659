package kyrtest;

import java.io.FileWriter;
import java.io.IOException;
import java.io.InputStream;
import java.io.OutputStream;
import java.net.Socket;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Paths;

// The Java program the host's tests run. Every method records what it did as one line in the file that its
// first argument names.
public class Probe {
    static void record(String file, String line) {
        try (FileWriter w = new FileWriter(file, true)) {
            w.write(line + "\n");
        } catch (IOException e) {
            throw new RuntimeException(e);
        }
    }

    // Arguments: record file, then optional words: "exit-later" (System.exit(3) from a thread of its own, 1.5 s
    // later, when the host has long opened its tunnels).
    public static void start(String[] args) {
        System.out.println("out-line");
        System.out.flush();
        System.err.println("err-line");
        System.err.flush();
        record(args[0], "start " + String.join(" ", args).substring(args[0].length()).trim());
        for (String a : args) {
            if (a.equals("exit-later")) {
                new Thread(() -> {
                    try {
                        Thread.sleep(1500);
                    } catch (InterruptedException e) {
                        return;
                    }
                    System.exit(3);
                }).start();
            }
        }
    }

    // Arguments: record file, then optionally a loopback port to send "ping" through (a tunnel's bind port).
    public static void stop(String[] args) throws IOException {
        String maps = new String(Files.readAllBytes(Paths.get("/proc/self/maps")), StandardCharsets.UTF_8);
        String line = "stop netrel=" + maps.contains("netrel2-vc141_x64_Release.dll");
        if (args.length > 1) {
            line += " tunnel=" + ping(Integer.parseInt(args[1]));
        }
        record(args[0], line);
    }

    static String ping(int port) {
        try (Socket s = new Socket("127.0.0.1", port)) {
            s.setSoTimeout(5000);
            OutputStream out = s.getOutputStream();
            out.write("ping".getBytes(StandardCharsets.US_ASCII));
            out.flush();
            InputStream in = s.getInputStream();
            byte[] buf = new byte[4];
            int n = 0;
            while (n < 4) {
                int r = in.read(buf, n, 4 - n);
                if (r < 0) break;
                n += r;
            }
            return new String(buf, 0, n, StandardCharsets.US_ASCII).equals("ping") ? "open" : "closed";
        } catch (IOException e) {
            return "closed";
        }
    }

    public static void fails(String[] args) {
        throw new IllegalStateException("start refused");
    }

    public static void otherSignature(int x) {
    }
}
