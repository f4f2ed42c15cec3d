// Defines one global integer with external linkage, initially zero.
int morvane_sim_anchor = 0;
