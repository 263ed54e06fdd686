alter table repo drop column require_fastforward;
