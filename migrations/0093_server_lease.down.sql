drop table server_lease;
