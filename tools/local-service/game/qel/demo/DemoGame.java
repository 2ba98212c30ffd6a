package qel.demo;

import java.io.IOException;
import java.lang.management.ManagementFactory;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;

// The game of the local service's pack: it reports how it was started, then plays for a while.
// It never prints the access token, only whether the launcher handed one over.
public final class DemoGame {
    static final String FACTS_FILE = "demo-game-facts.txt";
    static final int DEFAULT_RUN_SECONDS = 5;

    public static void main(String[] args) throws IOException, InterruptedException {
        List<String> facts = new ArrayList<>();
        facts.add("game: DidOraruruz demo game");
        for (String option : ManagementFactory.getRuntimeMXBean().getInputArguments()) {
            facts.add("jvm_arg: " + option);
        }
        for (String arg : args) {
            facts.add("arg: " + arg);
        }
        facts.add("max_memory_mb: " + Runtime.getRuntime().maxMemory() / (1024 * 1024));
        String token = System.getenv("QEL_ACCESS_TOKEN");
        facts.add("access_token_set: " + (token != null && !token.isEmpty()));
        facts.add("working_dir: " + System.getProperty("user.dir"));
        int seconds = runSeconds(args);
        facts.add("run_seconds: " + seconds);

        for (String fact : facts) {
            System.out.println(fact);
        }
        Files.write(Path.of(FACTS_FILE), facts, StandardCharsets.UTF_8);
        Thread.sleep(seconds * 1000L);
        System.out.println("game over");
    }

    static int runSeconds(String[] args) {
        for (int i = 0; i + 1 < args.length; i++) {
            if (args[i].equals("--runSeconds")) {
                try {
                    return Math.max(0, Integer.parseInt(args[i + 1]));
                } catch (NumberFormatException ignored) {
                    return DEFAULT_RUN_SECONDS;
                }
            }
        }
        return DEFAULT_RUN_SECONDS;
    }
}
