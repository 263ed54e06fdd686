alter table user_ drop column ping_mentions_team_only;
alter table user_ drop column ping_mentions_enabled;
