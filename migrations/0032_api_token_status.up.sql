alter table api_token add column status text not null default 'active';
update api_token set status = case when is_active then 'active' else 'revoked' end;
alter table api_token drop column is_active;
alter table api_token add constraint valid_api_token_status check (status in ('active', 'revoked', 'deleted'));
