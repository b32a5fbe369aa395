/* A pure guest function as the data shards memoise it: it reads an input
 * table and writes an output table, both given by argument, and bumps a
 * call counter of its own. */
unsigned shard_calls;

void shard_fn(const unsigned* in, unsigned* out, unsigned n, unsigned k) {
  shard_calls++;
  for (unsigned i = 0; i < n; i++) out[i] = (in[i] << 1) + in[i] + k;
}
