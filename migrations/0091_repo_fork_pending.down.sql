drop index repo_fork_pending;
