import java.awt.BorderLayout;
import java.awt.Color;
import java.awt.Font;
import java.awt.GraphicsEnvironment;
import java.io.FileWriter;
import java.io.IOException;
import java.io.PrintWriter;
import javax.swing.BorderFactory;
import javax.swing.JFrame;
import javax.swing.JLabel;
import javax.swing.JPanel;
import javax.swing.SwingConstants;
import javax.swing.SwingUtilities;

/**
 * Demo launcher: what the loader starts at the end of its run. It says who it
 * is on standard output, shows a small window for a few seconds when a display
 * exists and exits.
 *
 * ARDOVANE_DEMO_SECONDS (default 5) sets how long the window stays.
 * ARDOVANE_DEMO_STATUS (default 0) is the exit status.
 * ARDOVANE_DEMO_MARKER names a file to which one line per start is appended,
 * so that a test can see which Java runtime started the launcher.
 */
public final class Launcher {
    private static final String TITLE = "Ardovane Launcher";

    private Launcher() {
    }

    public static void main(String[] arguments) throws Exception {
        String javaHome = System.getProperty("java.home");
        String line = "Ardovane launcher (demo) started: java.version=" + System.getProperty("java.version")
                + " java.home=" + javaHome + " arguments=" + String.join(" ", arguments);
        System.out.println(line);
        appendMarker(line);

        int seconds = parseSeconds(System.getenv("ARDOVANE_DEMO_SECONDS"));
        if (!showWindow(seconds)) {
            System.out.println("Ardovane launcher (demo): no display, exiting");
        }
        System.out.println("Ardovane launcher (demo) exits");
        System.exit(parseStatus(System.getenv("ARDOVANE_DEMO_STATUS")));
    }

    private static int parseStatus(String text) {
        try {
            return text == null ? 0 : Integer.parseInt(text.trim());
        } catch (NumberFormatException error) {
            return 0;
        }
    }

    private static int parseSeconds(String text) {
        if (text == null) {
            return 5;
        }
        try {
            return Math.max(0, Integer.parseInt(text.trim()));
        } catch (NumberFormatException error) {
            return 5;
        }
    }

    private static void appendMarker(String line) {
        String marker = System.getenv("ARDOVANE_DEMO_MARKER");
        if (marker == null || marker.isEmpty()) {
            return;
        }
        try (PrintWriter writer = new PrintWriter(new FileWriter(marker, true))) {
            writer.println(line);
        } catch (IOException error) {
            System.out.println("Ardovane launcher (demo): cannot write " + marker + ": " + error.getMessage());
        }
    }

    /** Shows the window for the given time; false when there is no display to show it on. */
    private static boolean showWindow(int seconds) throws InterruptedException {
        if (GraphicsEnvironment.isHeadless()) {
            return false;
        }
        JFrame[] frame = new JFrame[1];
        try {
            SwingUtilities.invokeAndWait(() -> frame[0] = createWindow());
        } catch (Throwable error) {
            // A runtime without the desktop libraries, or a display that refuses us.
            System.out.println("Ardovane launcher (demo): cannot open a window: " + error);
            return false;
        }
        Thread.sleep(seconds * 1000L);
        SwingUtilities.invokeLater(() -> frame[0].dispose());
        return true;
    }

    private static JFrame createWindow() {
        JFrame frame = new JFrame(TITLE);
        JLabel title = new JLabel(TITLE, SwingConstants.CENTER);
        title.setFont(title.getFont().deriveFont(Font.BOLD, 28f));
        title.setForeground(new Color(0xC9, 0xA2, 0x27));
        JLabel body = new JLabel("This is the Ardovane launcher (demo). It closes by itself.", SwingConstants.CENTER);
        body.setForeground(Color.WHITE);
        JPanel content = new JPanel(new BorderLayout(0, 12));
        content.setBackground(new Color(0x1E, 0x1E, 0x24));
        content.setBorder(BorderFactory.createEmptyBorder(32, 32, 32, 32));
        content.add(title, BorderLayout.CENTER);
        content.add(body, BorderLayout.SOUTH);
        frame.setContentPane(content);
        frame.setDefaultCloseOperation(JFrame.DISPOSE_ON_CLOSE);
        frame.setSize(520, 220);
        frame.setLocationRelativeTo(null);
        frame.setVisible(true);
        return frame;
    }
}
