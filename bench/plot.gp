# Draws docs/performance.png from the figures bench/report writes:
#   gnuplot -e "datafile='build/release/bench/plot.dat'; outfile='docs/performance.png'" bench/plot.gp
# Columns: scenario target requests/s cpu-per-10k MB/s.
set terminal pngcairo size 1200,520 font "sans,10"
set output outfile
set multiplot layout 1,2 title "quillgate against direct, nginx stream and HAProxy (same machine, same run)"
set style data histogram
set style histogram cluster gap 1
set style fill solid 0.8 border -1
set boxwidth 0.9
set xtics rotate by -30
set grid ytics
set key top left
targets = "direct quillgate nginx-stream haproxy"

set title "requests per second (higher is better)"
set xrange [-0.5:4.5]
set xtics ("c1" 0, "c16" 1, "c64" 2, "c256" 3, "1 MiB body" 4)
plot for [i=1:4] sprintf("< awk '$2==\"%s\" && $1!~/stall|answer|fresh/ {print $3}' %s", word(targets, i), datafile) using 1 title word(targets, i) lc i

set title "CPU seconds per 10,000 requests, relay process (lower is better)"
plot for [i=2:4] sprintf("< awk '$2==\"%s\" && $1!~/stall|answer|fresh/ {print $4}' %s", word(targets, i), datafile) using 1 title word(targets, i) lc i
unset multiplot
