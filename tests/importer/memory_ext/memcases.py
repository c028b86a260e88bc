"""Package of the init-function cases: each submodule is the same library."""
