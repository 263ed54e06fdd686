drop table event;
drop function event_scopes_are_valid(text[]);
