# Sourced by the comparison scripts.
# miner_rate: reads `kuv-miner --benchmark` output and prints its result line's rate in H/s
# ("result: 20.5 H/s over 20s (...)" -> 20.5000; kH/s, MH/s, GH/s scaled).
miner_rate() {
  sed -n 's/.*result: \([0-9.]*\) \([kMG]\{0,1\}\)H\/s over.*/\1 \2/p' | awk '
    { m = 1; if ($2 == "k") m = 1e3; else if ($2 == "M") m = 1e6; else if ($2 == "G") m = 1e9;
      printf "%.4f\n", $1 * m }'
}
