// A Java program that a test starts from the installed runtime and keeps
// running across a renewal of that runtime.
import java.awt.Font;
import java.awt.Graphics2D;
import java.awt.image.BufferedImage;
import java.nio.file.Files;
import java.nio.file.Path;

// It waits for the file args[0], then starts a process and draws text on an
// image (classes and native libraries it had not loaded before), and writes
// what came of it to args[1]. args[2] is written once it waits.
public final class RuntimeUser {
    public static void main(String[] args) throws Exception {
        Files.writeString(Path.of(args[2]), "waiting");
        while (!Files.exists(Path.of(args[0]))) {
            Thread.sleep(50);
        }
        StringBuilder result = new StringBuilder();
        try {
            result.append("process ").append(new ProcessBuilder("/bin/true").start().waitFor()).append('\n');
            BufferedImage image = new BufferedImage(64, 16, BufferedImage.TYPE_INT_ARGB);
            Graphics2D graphics = image.createGraphics();
            graphics.setFont(new Font(Font.SANS_SERIF, Font.PLAIN, 12));
            graphics.drawString("Ardovane", 0, 12);
            result.append("text ").append(graphics.getFontMetrics().stringWidth("Ardovane") > 0).append('\n');
            graphics.dispose();
        } catch (Throwable failure) {
            result.append("error ").append(failure).append('\n');
        }
        Files.writeString(Path.of(args[1]), result.toString());
    }
}
