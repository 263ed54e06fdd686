-- A private pull's events carry no scope of its repository, only the pull's own: the walk's test of a reader's
-- reach takes a pull's scope for its repository's, so the readers of such a pull (the repository's owner and
-- team, staff) meet its events in a history as they meet those of a public pull. Who of them may read the pull
-- the event-visibility rule judges afterwards, as for every event.
create or replace function event_history_confined(target bigint, viewer bigint, staff boolean, scope_filter text[], kind_filter text[],
                                       before_id bigint, after_id bigint, page_limit bigint, ascending boolean)
returns table (event_id bigint, event_scopes text[])
language plpgsql stable
set plan_cache_mode = force_generic_plan
as $$
declare
    reach bigint[];
    first_ids bigint[];
    taken bigint;
begin
    reach := array(
        select reached.id
        from (select repo.id from repo where repo.team_id is null and repo.created_by_id = viewer
              union all
              select repo.id from repo
              where repo.team_id = any(array(select team_member.team_id from team_member where team_member.user_id = viewer))
              union all
              select repo_pull.target_repo_id from repo_pull
              where repo_pull.created_by_id = viewer and repo_pull.visibility <> 'public'
              union all
              select repo.id from repo
              where staff and repo.is_active and repo.visibility = 'public' and repo.status = 'deleted'
              union all
              select pull_side.repo_id
              from repo_pull
              cross join lateral (values (repo_pull.target_repo_id), (repo_pull.source_repo_id)) as pull_side(repo_id)
              where staff and repo_pull.visibility <> 'public') as reached(id)
        limit 65);
    if cardinality(reach) = 0 then
        return;
    end if;
    if cardinality(reach) <= 64 then
        -- The page's first confined events of the reach, untested: those of them the test takes are the page's
        -- own, and only when some fail is the reach walked again past them, with the test (written out below).
        if ascending then
            first_ids := array(
                select untested.id
                from (select distinct unnest(reach)) as reach_repo(id)
                cross join lateral (
                    select event.id
                    from event
                    where event.actor_user_id = target and event.confined_by = reach_repo.id
                      and coalesce(event.scopes && scope_filter, true)
                      and coalesce(event.kind = any(kind_filter), true)
                      and event.id < coalesce(before_id, 9223372036854775807)
                      and event.id > coalesce(after_id, 0)
                    order by event.actor_user_id, event.confined_by, event.id
                    limit page_limit) as untested
                order by untested.id
                limit page_limit);
        else
            first_ids := array(
                select untested.id
                from (select distinct unnest(reach)) as reach_repo(id)
                cross join lateral (
                    select event.id
                    from event
                    where event.actor_user_id = target and event.confined_by = reach_repo.id
                      and coalesce(event.scopes && scope_filter, true)
                      and coalesce(event.kind = any(kind_filter), true)
                      and event.id < coalesce(before_id, 9223372036854775807)
                      and event.id > coalesce(after_id, 0)
                    order by event.actor_user_id desc, event.confined_by desc, event.id desc
                    limit page_limit) as untested
                order by untested.id desc
                limit page_limit);
        end if;
        return query
        select event.id, event.scopes
        from event
        where event.id = any(first_ids)
          and (exists (select 1
                            from unnest(event.scopes) as carried(scope)
                            where carried.scope = 'user:' || viewer
                               or carried.scope in (select 'team:' || team.id
                                                    from team_member join team on team.id = team_member.team_id
                                                    where team_member.user_id = viewer and team.is_active)
                               or ((carried.scope like 'repo:%' or carried.scope like 'pull:%')
                                   and (select true
                                        from repo
                                        where repo.id = split_part(substr(carried.scope, 6), '/', 1)::bigint
                                          and repo.is_active
                                          and (repo.visibility = 'public'
                                               or (repo.team_id is null and repo.created_by_id = viewer)
                                               or repo.team_id in (select team_member.team_id from team_member
                                                                   where team_member.user_id = viewer)))))
               or (event.kind in ('user-created', 'user-activity-updated')
                   and not exists (select 1 from unnest(event.scopes) as s where s like 'repo:%')));
        get diagnostics taken = row_count;
        if taken = cardinality(first_ids) or cardinality(first_ids) < page_limit then
            return;
        end if;
        page_limit := page_limit - taken;
        if ascending then
            after_id := first_ids[cardinality(first_ids)];
        else
            before_id := first_ids[cardinality(first_ids)];
        end if;
    end if;
    if cardinality(reach) <= 64 and not ascending then
        return query
        select confined.id, confined.scopes
        from (select distinct unnest(reach)) as reach_repo(id)
        cross join lateral (
            select event.id, event.scopes
            from event
            where event.actor_user_id = target and event.confined_by = reach_repo.id
              and coalesce(event.scopes && scope_filter, true)
              and coalesce(event.kind = any(kind_filter), true)
              and event.id < coalesce(before_id, 9223372036854775807)
              and event.id > coalesce(after_id, 0)
              and (exists (select 1
                                from unnest(event.scopes) as carried(scope)
                                where carried.scope = 'user:' || viewer
                                   or carried.scope in (select 'team:' || team.id
                                                        from team_member join team on team.id = team_member.team_id
                                                        where team_member.user_id = viewer and team.is_active)
                                   or ((carried.scope like 'repo:%' or carried.scope like 'pull:%')
                                       and (select true
                                            from repo
                                            where repo.id = split_part(substr(carried.scope, 6), '/', 1)::bigint
                                              and repo.is_active
                                              and (repo.visibility = 'public'
                                                   or (repo.team_id is null and repo.created_by_id = viewer)
                                                   or repo.team_id in (select team_member.team_id from team_member
                                                                       where team_member.user_id = viewer)))))
                   or (event.kind in ('user-created', 'user-activity-updated')
                       and not exists (select 1 from unnest(event.scopes) as s where s like 'repo:%')))
            order by event.actor_user_id desc, event.confined_by desc, event.id desc
            limit page_limit) as confined;
    elsif cardinality(reach) <= 64 then
        return query
        select confined.id, confined.scopes
        from (select distinct unnest(reach)) as reach_repo(id)
        cross join lateral (
            select event.id, event.scopes
            from event
            where event.actor_user_id = target and event.confined_by = reach_repo.id
              and coalesce(event.scopes && scope_filter, true)
              and coalesce(event.kind = any(kind_filter), true)
              and event.id < coalesce(before_id, 9223372036854775807)
              and event.id > coalesce(after_id, 0)
              and (exists (select 1
                                from unnest(event.scopes) as carried(scope)
                                where carried.scope = 'user:' || viewer
                                   or carried.scope in (select 'team:' || team.id
                                                        from team_member join team on team.id = team_member.team_id
                                                        where team_member.user_id = viewer and team.is_active)
                                   or ((carried.scope like 'repo:%' or carried.scope like 'pull:%')
                                       and (select true
                                            from repo
                                            where repo.id = split_part(substr(carried.scope, 6), '/', 1)::bigint
                                              and repo.is_active
                                              and (repo.visibility = 'public'
                                                   or (repo.team_id is null and repo.created_by_id = viewer)
                                                   or repo.team_id in (select team_member.team_id from team_member
                                                                       where team_member.user_id = viewer)))))
                   or (event.kind in ('user-created', 'user-activity-updated')
                       and not exists (select 1 from unnest(event.scopes) as s where s like 'repo:%')))
            order by event.actor_user_id, event.confined_by, event.id
            limit page_limit) as confined;
    elsif not ascending then
        return query
        select event.id, event.scopes
        from event
        where event.actor_user_id = target and event.confined_by is not null
          and (staff
               or (select true from repo
                   where repo.id = event.confined_by
                     and ((repo.team_id is null and repo.created_by_id = viewer)
                          or repo.team_id in (select team_member.team_id from team_member where team_member.user_id = viewer)))
               or (select true from repo_pull
                   where repo_pull.target_repo_id = event.confined_by and repo_pull.created_by_id = viewer
                     and repo_pull.visibility <> 'public'
                   limit 1))
          and coalesce(event.scopes && scope_filter, true)
          and coalesce(event.kind = any(kind_filter), true)
          and event.id < coalesce(before_id, 9223372036854775807)
          and event.id > coalesce(after_id, 0)
          and (exists (select 1
                            from unnest(event.scopes) as carried(scope)
                            where carried.scope = 'user:' || viewer
                               or carried.scope in (select 'team:' || team.id
                                                    from team_member join team on team.id = team_member.team_id
                                                    where team_member.user_id = viewer and team.is_active)
                               or ((carried.scope like 'repo:%' or carried.scope like 'pull:%')
                                   and (select true
                                        from repo
                                        where repo.id = split_part(substr(carried.scope, 6), '/', 1)::bigint
                                          and repo.is_active
                                          and (repo.visibility = 'public'
                                               or (repo.team_id is null and repo.created_by_id = viewer)
                                               or repo.team_id in (select team_member.team_id from team_member
                                                                   where team_member.user_id = viewer)))))
               or (event.kind in ('user-created', 'user-activity-updated')
                   and not exists (select 1 from unnest(event.scopes) as s where s like 'repo:%')))
        order by event.actor_user_id desc, event.id desc
        limit page_limit;
    else
        return query
        select event.id, event.scopes
        from event
        where event.actor_user_id = target and event.confined_by is not null
          and (staff
               or (select true from repo
                   where repo.id = event.confined_by
                     and ((repo.team_id is null and repo.created_by_id = viewer)
                          or repo.team_id in (select team_member.team_id from team_member where team_member.user_id = viewer)))
               or (select true from repo_pull
                   where repo_pull.target_repo_id = event.confined_by and repo_pull.created_by_id = viewer
                     and repo_pull.visibility <> 'public'
                   limit 1))
          and coalesce(event.scopes && scope_filter, true)
          and coalesce(event.kind = any(kind_filter), true)
          and event.id < coalesce(before_id, 9223372036854775807)
          and event.id > coalesce(after_id, 0)
          and (exists (select 1
                            from unnest(event.scopes) as carried(scope)
                            where carried.scope = 'user:' || viewer
                               or carried.scope in (select 'team:' || team.id
                                                    from team_member join team on team.id = team_member.team_id
                                                    where team_member.user_id = viewer and team.is_active)
                               or ((carried.scope like 'repo:%' or carried.scope like 'pull:%')
                                   and (select true
                                        from repo
                                        where repo.id = split_part(substr(carried.scope, 6), '/', 1)::bigint
                                          and repo.is_active
                                          and (repo.visibility = 'public'
                                               or (repo.team_id is null and repo.created_by_id = viewer)
                                               or repo.team_id in (select team_member.team_id from team_member
                                                                   where team_member.user_id = viewer)))))
               or (event.kind in ('user-created', 'user-activity-updated')
                   and not exists (select 1 from unnest(event.scopes) as s where s like 'repo:%')))
        order by event.actor_user_id, event.id
        limit page_limit;
    end if;
end;
$$;
