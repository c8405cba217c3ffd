package tessvik.bench;

import java.util.Arrays;

/** Order statistics of a set of samples (milliseconds or any unit). */
final class Stats {

    private final double[] sorted;

    Stats(double[] samples) {
        sorted = samples.clone();
        Arrays.sort(sorted);
    }

    static Stats of(double[] samples) {
        return new Stats(samples);
    }

    /** Pairwise a[i] - b[i]. */
    static double[] minus(double[] a, double[] b) {
        double[] d = new double[a.length];
        for (int i = 0; i < a.length; i++) d[i] = a[i] - b[i];
        return d;
    }

    static double[] minus(double[] a, double constant) {
        double[] d = new double[a.length];
        for (int i = 0; i < a.length; i++) d[i] = a[i] - constant;
        return d;
    }

    int count() {
        return sorted.length;
    }

    double median() {
        int n = sorted.length;
        return n % 2 == 1 ? sorted[n / 2] : (sorted[n / 2 - 1] + sorted[n / 2]) / 2;
    }

    /** Nearest-rank percentile. */
    double percentile(double p) {
        int rank = (int) Math.ceil(p / 100.0 * sorted.length);
        return sorted[Math.max(0, Math.min(sorted.length - 1, rank - 1))];
    }

    double min() {
        return sorted[0];
    }

    double max() {
        return sorted[sorted.length - 1];
    }
}
