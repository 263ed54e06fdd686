alter table repo add column require_fastforward boolean not null default true;
