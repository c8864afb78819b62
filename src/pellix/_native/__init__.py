"""Native extension modules of pellix."""
