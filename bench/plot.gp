# Draws docs/performance.png from the figures bench/report writes:
#   gnuplot -e "datafile='build/release/bench/plot.dat'; outfile='docs/performance.png'" bench/plot.gp
# (bench/page does both). Columns: scenario target requests/s p99-ms cpu-s-per-10k.
set terminal pngcairo size 1500,500 font "sans,10"
set output outfile
set multiplot layout 1,3 title "quillgate, the upstream reached directly, and three relays: one run, medians of the rounds, the same machine"
set style data histogram
set style histogram cluster gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set grid ytics
set key top left
set xrange [-0.5:4.5]
set xtics ("c1" 0, "c16" 1, "c64" 2, "c256" 3, "1 MiB body" 4)
targets = "direct quillgate nginx-stream nginx-reuseport haproxy"
# The same colour for a target in every panel.
array colour[5] = ["#9e9e9e", "#d62728", "#1f77b4", "#17becf", "#ff7f0e"]
rows(t, col) = sprintf("< awk '$2==\"%s\" && $1!~/^(stall|fresh|answer)/ {print $%d}' %s", t, col, datafile)

set title "requests per second (higher is better)"
set yrange [0:*]
set format y "%.0s%c"
plot for [i=1:5] rows(word(targets, i), 3) using 1 title word(targets, i) lc rgb colour[i]

set title "p99 latency, ms (lower is better; log scale)"
unset key
set logscale y
set yrange [*:*]
set format y "%g"
plot for [i=1:5] rows(word(targets, i), 4) using 1 title word(targets, i) lc rgb colour[i]
unset logscale y

# The small requests alone: a 1 MiB body costs several times as much (the CPU table).
set title "relay's CPU seconds per 10,000 small requests (lower is better)"
set yrange [0:*]
set xrange [-0.5:3.5]
set xtics ("c1" 0, "c16" 1, "c64" 2, "c256" 3)
plot for [i=2:5] rows(word(targets, i), 5) using 1 title word(targets, i) lc rgb colour[i]
unset multiplot
