#pragma once
// Resource numbers of the property pages' dialogs and strings.
