-- Every live server reads the pending forks at each timer tick to take over those of servers that ended: the
-- few pending rows are found without reading every fork.
create index repo_fork_pending on repo_fork (id) where status = 'pending';
