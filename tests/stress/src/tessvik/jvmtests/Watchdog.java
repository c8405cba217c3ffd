package tessvik.jvmtests;

import java.lang.management.LockInfo;
import java.lang.management.ManagementFactory;
import java.lang.management.MonitorInfo;
import java.lang.management.ThreadInfo;
import java.lang.management.ThreadMXBean;
import java.util.List;

/**
 * Waits for the workers of a stress run until a deadline. A worker still
 * running then is stuck (in the library or on a monitor): every thread of the
 * JVM is dumped with its full stack and the locks it holds and waits for, and
 * the caller fails. Workers must be daemon threads, so a stuck one does not
 * keep the JVM from exiting.
 */
final class Watchdog {
    private Watchdog() {}

    /** Null when every thread ended in time, else the thread dump (also printed). */
    static String awaitAll(List<Thread> threads, long deadlineNanos) throws InterruptedException {
        for (Thread thread : threads) {
            long leftMs = (deadlineNanos - System.nanoTime()) / 1_000_000;
            thread.join(Math.max(1, leftMs));
        }
        StringBuilder stuck = new StringBuilder();
        for (Thread thread : threads)
            if (thread.isAlive()) stuck.append(' ').append(thread.getName());
        if (stuck.length() == 0) return null;

        String dump = "workers still running at the deadline:" + stuck + "\n" + dumpThreads();
        System.out.println("=== watchdog ===\n" + dump + "=== end of watchdog dump ===");
        System.out.flush();
        return dump;
    }

    static String dumpThreads() {
        ThreadMXBean bean = ManagementFactory.getThreadMXBean();
        StringBuilder out = new StringBuilder();
        long[] deadlocked = bean.findDeadlockedThreads();
        if (deadlocked != null) out.append("JVM-visible deadlock among ").append(deadlocked.length).append(" threads\n");
        for (ThreadInfo info : bean.dumpAllThreads(true, true)) {
            out.append('"').append(info.getThreadName()).append("\" ").append(info.getThreadState());
            if (info.isInNative()) out.append(" (in native code)");
            LockInfo waitingFor = info.getLockInfo();
            if (waitingFor != null) {
                out.append(" waiting for ").append(waitingFor);
                if (info.getLockOwnerName() != null) out.append(" held by \"").append(info.getLockOwnerName()).append('"');
            }
            out.append('\n');
            StackTraceElement[] stack = info.getStackTrace();
            MonitorInfo[] monitors = info.getLockedMonitors();
            for (int depth = 0; depth < stack.length; depth++) {
                out.append("    at ").append(stack[depth]).append('\n');
                for (MonitorInfo monitor : monitors)
                    if (monitor.getLockedStackDepth() == depth) out.append("      holds ").append(monitor).append('\n');
            }
            // Monitors entered through JNI have no frame of their own.
            for (MonitorInfo monitor : monitors)
                if (monitor.getLockedStackDepth() < 0) out.append("    holds (entered from native code) ").append(monitor).append('\n');
        }
        return out.toString();
    }
}
